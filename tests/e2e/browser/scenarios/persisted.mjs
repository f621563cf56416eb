// After a restart on the saved file: the changed global and the rule are there.
import { check } from '../lib.mjs';

export default async function persisted(s, p) {
  await s.login(p.user, p.password);
  await s.section('general');
  const lineLength = await s.globalValue('Line length');
  check(lineLength === p.lineLength, `Line length is ${lineLength} after the restart`);
  await s.section('url-filtering');
  const deny = await s.rules('deny');
  const ours = deny.filter((r) => r.text.includes(p.comment));
  check(ours.length === 1 && ours[0].text.includes(p.host) && ours[0].text.includes(p.profile),
    `after the restart the deny rules read ${JSON.stringify(deny.map((r) => r.text))}`);
  check((await s.proxyGet(p.blockedUrl)).status === 403, 'the saved rule does not block after the restart');
  return { deny: deny.map((r) => r.text) };
}
