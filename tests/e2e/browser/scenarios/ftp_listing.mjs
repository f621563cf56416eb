// An FTP listing page as the proxy sends it: no script or console error, a
// hostile file name shown as text and never as markup, and the sort arrows
// loaded from the web interface.
import { check } from '../lib.mjs';

export default async function ftpListing(s, { html, hostile }) {
  await s.page.setContent(html, { waitUntil: 'load' });
  const names = await s.page.locator('table.list td a').allTextContents();
  check(names.includes(hostile), `the name ${hostile} is not shown as text: ${JSON.stringify(names)}`);
  check(await s.page.locator('img[src="x"]').count() === 0, 'a listed name became an element');
  const widths = await s.page.locator('tr.dialoghead img').evaluateAll((imgs) => imgs.map((i) => i.naturalWidth));
  check(widths.length === 6 && widths.every((w) => w > 0), `the sort arrows did not load: ${widths}`);
  return names;
}
