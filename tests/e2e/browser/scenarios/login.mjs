// Log-in: the form alone before it, wrong credentials refused, the right ones
// give a signed one-hour cookie that reloads and links keep and renew; a changed
// cookie brings the form back, and so does logging out, also for a copy of
// the cookie kept from before.
import { check } from '../lib.mjs';

async function expectForm(s, step) {
  check(await s.loginForm().count() === 1, `${step}: no log-in form`);
  check(!(await s.hasMenu()), `${step}: the menu is shown without a log-in`);
  check((await s.text()).includes('Web interface login'), `${step}: no "Web interface login" heading`);
}

function secondsLeft(cookie) {
  return cookie.expires - Date.now() / 1000;
}

// Variants of a valid cookie value that a server must refuse.
function tampered(value) {
  const flip = (c) => (c === 'A' ? 'B' : 'A');
  const variants = { signature: value.slice(0, -1) + flip(value.slice(-1)) };
  const expiry = value.match(/\d{9,}/);
  if (expiry) {
    variants.expiry = value.replace(expiry[0], String(Number(expiry[0]) + 86400));
  }
  return variants;
}

export default async function login(s, { user, password }) {
  await s.open('', { referer: false });
  await expectForm(s, 'first visit');

  for (const [u, p] of [[user, `${password}x`], [`${user}x`, password], [user, '']]) {
    await s.submitLogin(u, p);
    await expectForm(s, `log-in as ${JSON.stringify(u)} with a wrong password`);
    check(await s.cookie('login') === null, 'a failed log-in set the login cookie');
  }

  await s.submitLogin(user, password);
  check(await s.hasMenu(), 'no menu after the right password');
  const cookie = await s.cookie('login');
  check(cookie, 'no login cookie after the right password');
  check(cookie.httpOnly, 'the login cookie is readable by scripts');
  check(cookie.sameSite === 'Strict', `the login cookie has SameSite=${cookie.sameSite}`);
  check(cookie.path === '/', `the login cookie has path ${cookie.path}`);
  check(secondsLeft(cookie) > 3000 && secondsLeft(cookie) <= 3660,
    `the login cookie lasts ${Math.round(secondsLeft(cookie))} s, not one hour`);
  check(!cookie.value.includes(password), 'the login cookie holds the password');

  // the expiry slides: a page seen later ends the session later
  await s.page.waitForTimeout(1500);
  const reload = await s.page.reload();
  check(reload.status() === 200 && await s.hasMenu(), 'a reload lost the session');
  const renewed = await s.cookie('login');
  check(renewed && renewed.expires > cookie.expires, 'a page seen later did not renew the session');
  await s.menu('stats');
  check(await s.loginForm().count() === 0 && await s.hasMenu(), 'a menu link lost the session');

  const refused = {};
  for (const [kind, value] of Object.entries(tampered(cookie.value))) {
    await s.context.clearCookies();
    await s.context.addCookies([{ ...cookie, value }]);
    await s.open('stats', { referer: false });
    await expectForm(s, `a cookie with a changed ${kind}`);
    refused[kind] = true;
  }

  await s.context.clearCookies();
  await s.context.addCookies([cookie]);
  await s.open('stats', { referer: false });
  check(await s.hasMenu(), 'the valid cookie put back does not log in');
  await s.navigate(() => s.page.locator('a[href="logout"]').first().click());
  check(await s.cookie('login') === null, 'log-out left the login cookie');
  await s.open('stats', { referer: false });
  await expectForm(s, 'after logging out');
  // log-out ended the session on the server: a copy of the cookie is dead too
  await s.context.addCookies([cookie]);
  await s.open('stats', { referer: false });
  await expectForm(s, 'with a cookie kept from before logging out');
  return { cookieSeconds: Math.round(secondsLeft(cookie)), refused };
}
