// Texts with markup that come from the configuration (a rule comment) and
// from traffic (request URLs) must show as text on every page: no script
// of theirs runs (a dialog would fail the run), no element of theirs exists,
// and where a page shows them the characters are readable as typed.
import { check } from '../lib.mjs';

// What the page shows of each payload, and whether any of its markup came alive.
function inspect(page, payloads) {
  return page.evaluate((texts) => {
    const body = document.body ? document.body.innerText : '';
    const values = [...document.querySelectorAll('input, textarea')].map((e) => e.value);
    const alive = [...document.querySelectorAll('*')].some((e) => e.tagName.startsWith('QRMARK')
      || [...e.attributes].some((a) => a.name === 'data-qrmark'));
    return { alive, injected: window.__qrInjected || null,
      shown: texts.map((t) => body.includes(t) || values.includes(t)) };
  }, payloads);
}

export default async function escaping(s, p) {
  await s.login(p.user, p.password);
  const payloads = [p.comment, ...p.urlTexts];
  const targets = await s.page.locator('table.menu a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
  check(targets.length > 0, 'no menu links');
  // the pages that show the comment: section page, search, the rule form
  const editor = [`config?section=url-filtering`,
    `config?matchname=comment&matchvalue=${encodeURIComponent(p.commentWord)}`];

  const seen = {};
  for (const target of [...targets, ...editor]) {
    await s.open(target);
    const got = await inspect(s.page, payloads);
    check(!got.alive && !got.injected, `${target}: markup of a payload became part of the page`);
    seen[target] = got.shown;
  }
  await s.section('url-filtering');
  const rule = (await s.rules('deny')).find((r) => r.text.includes(p.commentWord));
  check(rule, 'the rule with the comment is not listed');
  await s.open(`config?section=url-filtering&subsection=deny&dialog=show&id=${rule.id}`);
  const form = await inspect(s.page, payloads);
  check(!form.alive && !form.injected, 'rule form: markup of the comment became part of the page');
  seen['rule form'] = form.shown;
  s.assertClean('visiting the pages');
  return seen;
}
