// Upload in two steps: the file is sent, then its destination confirmed.
// A confirmation whose hidden fields were changed in the page (the pending
// upload it names, the destination) must not save anything.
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
  check(/Uploaded File \S+ Saved/.test(saved) && /as \S+ was saved/.test(saved),
    `the confirmed upload did not save: ${JSON.stringify(saved.slice(0, 800))}`);

  const refused = [];
  for (const { field, value } of p.tampered) {
    const form = await send(s, p.tamperFolder, p.file);
    const input = form.locator(`input[type=hidden][name=${field}]`);
    check(await input.count() === 1, `the confirmation has no hidden ${field}`);
    await input.evaluate((element, v) => { element.value = v; }, value);
    await s.navigate(() => form.locator('[name=action][value=YES]').click());
    const text = await s.text();
    check(!/Uploaded File \S+ Saved|as \S+ was saved/.test(text), `a confirmation with a changed ${field} was taken: ${JSON.stringify(text.slice(0, 800))}`);
    refused.push(field);
  }
  return { refused };
}
