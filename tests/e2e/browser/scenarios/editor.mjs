// The editor round trip: a global changed, a URL-filter deny rule added with
// its profile typed into the auto-complete widget (it blocks at once), cloned,
// moved and the original deleted; then everything is saved.
import { check } from '../lib.mjs';

const has = (rule, texts) => texts.every((t) => rule.text.includes(t));

export default async function editor(s, p) {
  await s.login(p.user, p.password);

  await s.section('general');
  await s.setGlobals({ 'Line length': p.lineLength });
  check(await s.globalValue('Line length') === p.lineLength, 'the changed global is not shown');

  await s.section('url-filtering');
  const before = await s.rules('deny');
  await s.openAddForm('deny');
  await s.suggest('Profiles', [p.profile]);
  await s.submitRule({ Comment: p.comment, Host: p.host });
  let deny = await s.rules('deny');
  check(deny.length === before.length + 1, `adding gave ${deny.length} deny rules, had ${before.length}`);
  const added = deny[deny.length - 1];
  check(has(added, [p.comment, p.host, p.profile]), `the new rule reads ${JSON.stringify(added.text)}`);

  const blocked = await s.proxyGet(p.blockedUrl);
  check(blocked.status === 403, `the new rule did not block at once: ${blocked.status}`);
  const passed = await s.proxyGet(p.allowedUrl);
  check(passed.status === 200, `another host was refused: ${passed.status}`);

  await s.ruleAction('deny', added.id, 'clone');
  deny = await s.rules('deny');
  check(deny.length === before.length + 2, 'clone added no rule');
  const clone = deny[deny.length - 2];
  check(clone.id !== added.id && has(clone, [p.comment, p.host, p.profile])
    && deny[deny.length - 1].id === added.id, 'the copy is not just before the original with an id of its own');

  await s.ruleAction('deny', clone.id, 'shift', 'top');
  deny = await s.rules('deny');
  check(has(deny[0], [p.comment]) && deny.length === before.length + 2, 'top did not move the copy first');
  const moved = deny[0];
  await s.ruleAction('deny', moved.id, 'shift', 'down');
  deny = await s.rules('deny');
  check(has(deny[1], [p.comment]) && deny[0].text === before[0].text, 'down did not swap the copy with the next rule');

  await s.ruleAction('deny', added.id, 'delete');
  deny = await s.rules('deny');
  check(!deny.some((r) => r.id === added.id) && deny.length === before.length + 1, 'delete kept the original');
  check(deny.filter((r) => has(r, [p.comment])).length === 1, 'the copy is not left alone');
  check((await s.proxyGet(p.blockedUrl)).status === 403, 'the remaining copy does not block');

  await s.save();
  return { deny: deny.map((r) => r.text) };
}
