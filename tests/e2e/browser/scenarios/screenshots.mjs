// Pictures of the main pages for the documentation: the dashboard while a
// load runs, a week's report, the statistics and the editor on the access
// section; with `phoneDir` also the dashboard, the report, the editor and
// the connection list as a phone shows them.
import path from 'node:path';
import { check } from '../lib.mjs';

export default async function screenshots(s, { user, password, outdir, reportDay, phoneDir }) {
  await s.login(user, password);
  const shots = [];
  // The page's content, without the empty space right of it, at most
  // `maxHeight` pixels high.
  const take = async (dir, name, maxHeight) => {
    const file = path.join(dir, `${name}.png`);
    const box = await s.page.locator('table.mainbody').boundingBox();
    check(box, `${name}: no page frame`);
    await s.page.screenshot({ path: file, fullPage: true, clip: { x: 0, y: 0,
      width: Math.ceil(box.x * 2 + box.width), height: Math.min(Math.ceil(box.y * 2 + box.height), maxHeight) } });
    shots.push(file);
  };
  // the dashboard once its charts hold half a minute of the load
  await s.page.waitForFunction(() => document.querySelectorAll('#charts .uplot').length === 7, null,
    { timeout: 30000 });
  await s.page.waitForTimeout(30000);
  await take(outdir, 'interface-dashboard', 2200);
  const week = `report?day=${reportDay}&span=week`;
  await s.open(week);
  await s.page.waitForSelector('.reportchart .uplot');
  await take(outdir, 'interface-report', 1800);
  await s.menu('stats');
  check(await s.loginForm().count() === 0, 'the statistics page asks for a log-in');
  await take(outdir, 'interface-statistics', 1200);
  await s.section('access');
  await take(outdir, 'interface-editor-access', 1000);
  if (phoneDir) {
    await s.page.setViewportSize({ width: 390, height: 844 });
    for (const [target, name] of [['', 'phone-dashboard'], [week, 'phone-report'], ['config?section=access', 'phone-editor'],
      ['connections', 'phone-connections']]) {
      await s.open(target);
      await s.page.waitForTimeout(2500);
      const file = path.join(phoneDir, `${name}.png`);
      const high = await s.page.evaluate(() => document.documentElement.scrollHeight);
      await s.page.screenshot({ path: file, fullPage: true, clip: { x: 0, y: 0, width: 390, height: Math.min(high, 2400) } });
      const wide = await s.page.evaluate(() => document.documentElement.scrollWidth);
      check(wide <= 392, `${name}: the page is ${wide} pixels wide on a phone`);
      shots.push(file);
    }
  }
  return shots;
}
