// A bad value in a form shows the field's " must be " message and changes
// nothing, also not the good values sent with it. Each case is either the
// global settings of a section or a new rule of a subsection.
import { check } from '../lib.mjs';

async function state(s, c) {
  await s.section(c.section);
  if (c.subsection) return JSON.stringify(await s.rules(c.subsection));
  const values = {};
  for (const label of Object.keys(c.values)) values[label] = await s.globalValue(label);
  return JSON.stringify(values);
}

export default async function badValue(s, { user, password, cases }) {
  await s.login(user, password);
  const shown = [];
  for (const c of cases) {
    const before = await state(s, c);
    if (c.subsection) {
      await s.openAddForm(c.subsection);
      await s.submitRule(c.values);
    } else {
      await s.setGlobals(c.values);
    }
    const text = await s.text();
    check(text.includes(c.message), `${c.section}: no "${c.message}" message in ${JSON.stringify(text.slice(0, 1500))}`);
    const after = await state(s, c);
    check(after === before, `${c.section}: the bad submission changed ${before} into ${after}`);
    shown.push(text.slice(text.indexOf(c.message), text.indexOf(c.message) + 120));
  }
  return shown;
}
