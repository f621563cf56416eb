// The dashboard while a load runs through the proxy: the charts are drawn,
// and their table views show new samples with traffic in them as the
// seconds go by, without the page being loaded again.
import { check } from '../lib.mjs';

// The newest rows of a chart's table view: [time, value, ...] as shown,
// and the data-v values.
async function newest(s, id) {
  return s.page.evaluate((chart) => Array.from(document.querySelectorAll(`#table-${chart} tr.listeven, #table-${chart} tr.listodd`))
    .slice(0, 5).map((tr) => Array.from(tr.children).map((td, i) => (i ? Number(td.getAttribute('data-v') || 'NaN') : td.textContent))), id);
}

export default async function dashboard(s, { user, password }) {
  await s.login(user, password);
  check(s.page.url().endsWith('quillrook.cfg/'), `the log-in did not lead to the dashboard: ${s.page.url()}`);
  check(await s.hasMenu(), 'the dashboard has no menu above it');
  await s.page.waitForFunction(() => document.querySelectorAll('#charts .uplot canvas').length === 7, null, { timeout: 20000 });
  const charts = ['requests', 'bandwidth', 'hits', 'refusals', 'clients', 'cpu', 'memory'];
  for (const chart of charts) await s.page.locator(`#chart-${chart} summary`).click();
  const loaded = s.visited.length;
  // requests and bytes flow: the newest samples show them
  await s.page.waitForFunction(() => {
    const cell = (id, col) => Number(document.querySelector(`#table-${id} tr.listeven td:nth-child(${col})`)?.getAttribute('data-v'));
    return cell('requests', 2) > 0 && cell('bandwidth', 2) > 0;
  }, null, { timeout: 20000 });
  const first = await newest(s, 'requests');
  // the charts move: a later sample on top, with traffic in it
  await s.page.waitForFunction((top) => {
    const row = document.querySelector('#table-requests tr.listeven');
    return row && row.firstChild.textContent !== top && Number(row.children[1].getAttribute('data-v')) > 0;
  }, first[0][0], { timeout: 20000 });
  const later = await newest(s, 'requests');
  const tables = {};
  for (const chart of charts) tables[chart] = await newest(s, chart);
  const tops = await s.page.evaluate(() => Array.from(document.querySelectorAll('#tops table')).map((t) => ({
    id: t.id, rows: Array.from(t.querySelectorAll('tr.listeven, tr.listodd')).map((tr) => Array.from(tr.children).map((td) => td.textContent)),
  })));
  check(s.visited.length === loaded, 'the dashboard was loaded again');
  return { first, later, tables, tops, points: await s.page.evaluate(() => document.querySelectorAll('#table-requests tr').length) };
}
