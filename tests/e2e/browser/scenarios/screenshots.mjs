// Pictures of the main pages for the documentation: the menu after logging
// in, the statistics, and the editor on the access section.
import path from 'node:path';
import { check } from '../lib.mjs';

export default async function screenshots(s, { user, password, outdir }) {
  await s.login(user, password);
  const shots = [];
  // The page's content, without the empty space right of it, at most
  // `maxHeight` pixels high.
  const take = async (name, maxHeight) => {
    const file = path.join(outdir, `${name}.png`);
    const box = await s.page.locator('table.mainbody').boundingBox();
    check(box, `${name}: no page frame`);
    await s.page.screenshot({ path: file, fullPage: true, clip: { x: 0, y: 0,
      width: Math.ceil(box.x * 2 + box.width), height: Math.min(Math.ceil(box.y * 2 + box.height), maxHeight) } });
    shots.push(file);
  };
  await take('interface-menu', 1200);
  await s.menu('stats');
  check(await s.loginForm().count() === 0, 'the statistics page asks for a log-in');
  await take('interface-statistics', 1200);
  await s.section('access');
  await take('interface-editor-access', 1000);
  return shots;
}
