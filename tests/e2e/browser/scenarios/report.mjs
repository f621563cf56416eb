// A report in the browser: the week's page and one day's (opened twice: the
// first builds the index), every table as shown and as its CSV, and the
// per-user page of a user with refusals.
import { check } from '../lib.mjs';

async function tables(s) {
  return s.page.evaluate(() => {
    const out = {};
    for (const table of document.querySelectorAll('table.report')) {
      const head = Array.from(table.querySelectorAll('tr.listhead th')).map((th) => th.textContent);
      const rows = Array.from(table.querySelectorAll('tr.listeven, tr.listodd'))
        .filter((tr) => tr.children.length === head.length)
        .map((tr) => Array.from(tr.children).map((td) => (td.hasAttribute('data-v') ? Number(td.getAttribute('data-v')) : td.textContent)));
      out[table.id] = { head, rows, csv: table.querySelector('a.csv').href,
        links: Array.from(table.querySelectorAll('td a')).map((a) => a.href) };
    }
    return out;
  });
}

async function withCsv(s, shown) {
  for (const table of Object.values(shown)) {
    // fetched by the page, through the proxy, with the session's cookie
    const got = await s.page.evaluate(async (url) => {
      const response = await fetch(url);
      return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
    }, table.csv);
    check(got.status === 200, `${table.csv} answered ${got.status}`);
    table.csvType = got.type;
    table.csvText = got.text;
  }
  return shown;
}

export default async function report(s, { user, password, week, day, rows, person }) {
  s.page.setDefaultTimeout(600000);
  await s.login(user, password);
  const building = Date.now();
  await s.navigate(() => s.page.locator('div.menu a[href="report"]').click());
  const buildMs = Date.now() - building;
  const started = Date.now();
  await s.open(`report?day=${week}&span=week&rows=${rows}`);
  const firstMs = Date.now() - started;
  await s.page.waitForSelector('.reportchart .uplot canvas');
  const weekTables = await withCsv(s, await tables(s));
  const again = Date.now();
  await s.open(`report?day=${day}&span=day&rows=${rows}`);
  const secondMs = Date.now() - again;
  const dayTables = await withCsv(s, await tables(s));
  // the per-user page through the link of the user's row
  await s.open(`report?day=${week}&span=week&rows=${rows}`);
  const link = s.page.locator('#users td a', { hasText: person }).first();
  await s.navigate(() => link.click());
  check((await s.text()).includes('Refused requests'), `no per-user page for ${person}`);
  const userTables = await withCsv(s, await tables(s));
  return { buildMs, firstMs, secondMs, week: weekTables, day: dayTables, user: userTables };
}
