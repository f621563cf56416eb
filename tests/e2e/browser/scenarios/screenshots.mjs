// Pictures of the main pages for the documentation: the menu after logging
// in, the statistics, and the editor on the access section.
import path from 'node:path';
import { check } from '../lib.mjs';

export default async function screenshots(s, { user, password, outdir }) {
  await s.login(user, password);
  const shots = [];
  const take = async (name, fullPage) => {
    const file = path.join(outdir, `${name}.png`);
    await s.page.screenshot({ path: file, fullPage });
    shots.push(file);
  };
  await take('interface-menu', false);
  await s.menu('stats');
  check(await s.loginForm().count() === 0, 'the statistics page asks for a log-in');
  await take('interface-statistics', true);
  await s.section('access');
  await take('interface-editor-access', false);
  return shots;
}
