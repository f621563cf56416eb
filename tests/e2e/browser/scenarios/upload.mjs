// Upload in two steps: the file is sent, then its destination confirmed.
// A confirmation whose hidden reference to the pending upload was changed in
// the page must not save anything.
import { check } from '../lib.mjs';

async function send(s, folder, file) {
  await s.menu('upload');
  const form = s.page.locator('form:has(input[name=uploadfile])');
  await form.locator('input[name=path]').fill(folder);
  await form.locator('input[name=uploadfile]').setInputFiles(file);
  await s.navigate(() => form.locator('[type=submit]').first().click());
  const confirm = s.page.locator('form:has(input[name=uploadConfirmation])');
  check(await confirm.count() === 1, `no confirmation form: ${JSON.stringify((await s.text()).slice(0, 800))}`);
  return confirm;
}

export default async function upload(s, p) {
  await s.login(p.user, p.password);

  const confirm = await send(s, p.folder, p.file);
  await s.navigate(() => confirm.locator('[name=action][value=YES]').click());
  const saved = await s.text();
  check(saved.includes('Saved') && !/Failed|NOT|Not Saved/.test(saved),
    `the confirmed upload did not save: ${JSON.stringify(saved.slice(0, 800))}`);

  const second = await send(s, p.tamperFolder, p.file);
  const reference = second.locator(`input[type=hidden][name=${p.referenceField}]`);
  check(await reference.count() === 1, `the confirmation has no hidden ${p.referenceField}`);
  await reference.evaluate((input, value) => { input.value = value; }, p.tamperedReference);
  await s.navigate(() => second.locator('[name=action][value=YES]').click());
  const refused = await s.text();
  check(!/was saved/.test(refused), `a tampered confirmation was saved: ${JSON.stringify(refused.slice(0, 800))}`);
  return { saved: saved.slice(0, 300), refused: refused.slice(0, 300) };
}
