// The layout faults of the pages, measured in the browser: the editor's
// yes/no choices on one line, the connection list's columns apart, a long
// address list wrapping between addresses, and every page fitting a phone.
export default async function layout(s, { user, password, addresses, pages }) {
  await s.login(user, password);
  const found = {};
  await s.section('access');
  // "Allow list first": both radio buttons and their labels on one line
  found.yesNo = await s.page.evaluate(() => {
    const row = Array.from(document.querySelectorAll('table.sectionGlobals tr'))
      .find((tr) => tr.querySelector(':scope > td.minwd')?.textContent.trim() === 'Allow list first');
    return Array.from(row.querySelectorAll('.checklist input, .checklist label')).map((e) => {
      const r = e.getBoundingClientRect();
      return Math.round(r.top + r.height / 2);
    });
  });
  // the rule's address list as it wraps: the text of each line
  found.addressLines = await s.page.evaluate((first) => {
    const cell = Array.from(document.querySelectorAll('table.entrydisplay td')).find((td) => td.textContent.startsWith(first));
    const lines = [];
    let top = null;
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (top === null || Math.abs(rect.top - top) > 2) {
          lines.push('');
          top = rect.top;
        }
        lines[lines.length - 1] += node.data[i];
      }
    }
    return lines;
  }, addresses[0]);
  // the connection list: the address and the request count stay apart
  await s.menu('connections');
  found.columns = await s.page.evaluate(() => {
    const row = document.querySelector('table.list tr.listeven');
    const box = (td) => {
      const range = document.createRange();
      range.selectNodeContents(td);
      return range.getBoundingClientRect();
    };
    return { ip: box(row.children[1]).right, requests: box(row.children[2]).left, texts: [row.children[1].textContent, row.children[2].textContent] };
  });
  // a phone's width: no page is wider than the screen
  await s.page.setViewportSize({ width: 390, height: 844 });
  found.widths = {};
  for (const target of pages) {
    await s.open(target);
    found.widths[target] = await s.page.evaluate(() => document.documentElement.scrollWidth);
  }
  return found;
}
