// A browser session through the proxy for the interface tests: one Chromium
// per run, every page watched for script errors, console errors and dialogs,
// and small helpers for the interface's log-in, menu and editor forms.
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BASE = 'http://quillrook.cfg/';

// Hosts the tests reach through the proxy: the interface and the test
// origins' names. Everything else (the browser's own background requests)
// goes to a closed loopback port, so nothing leaves the machine.
const TEST_HOSTS = ['quillrook.cfg', '*.test', '*.example.com', '*.example.org'];

function pacUrl(proxyPort) {
  const match = TEST_HOSTS.map((h) => `shExpMatch(host, ${JSON.stringify(h)})`).join(' || ');
  const pac = `function FindProxyForURL(url, host) {
    if (${match}) return "PROXY 127.0.0.1:${proxyPort}";
    return "PROXY 127.0.0.1:9";
  }`;
  return `data:application/x-ns-proxy-autoconfig;base64,${Buffer.from(pac).toString('base64')}`;
}

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) throw new Failure(message);
}

export class Session {
  constructor(browser, context, options) {
    this.browser = browser;
    this.context = context;
    this.proxyPort = options.proxyPort;
    this.artifacts = options.artifacts;
    this.errors = [];
    this.allowed = [];
    this.visited = [];
    this.page = null;
  }

  static async open({ proxyPort, artifacts, executable = '/usr/bin/chromium' }) {
    const browser = await chromium.launch({
      executablePath: executable,
      headless: true,
      args: [`--proxy-pac-url=${pacUrl(proxyPort)}`, '--disable-quic',
        // no automatic https:// attempt first, nothing fetched in the background
        '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,OptimizationHints,'
          + 'AutofillServerCommunication,MediaRouter,Translate',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-pings',
        '--no-first-run'],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const session = new Session(browser, context, { proxyPort, artifacts });
    context.on('page', (page) => session.watch(page));
    session.page = await context.newPage();
    return session;
  }

  // Expected console errors (a page the test knows answers an error status).
  allowConsole(pattern) {
    this.allowed.push(pattern);
  }

  watch(page) {
    page.on('pageerror', (error) => this.errors.push(`pageerror on ${page.url()}: ${error.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (this.allowed.some((p) => p.test(text))) return;
      this.errors.push(`console error on ${page.url()}: ${text}`);
    });
    page.on('dialog', async (dialog) => {
      this.errors.push(`dialog (${dialog.type()}) on ${page.url()}: ${dialog.message()}`);
      await dialog.dismiss().catch(() => {});
    });
  }

  // Fails when any watched page reported an error so far.
  assertClean(step) {
    check(this.errors.length === 0, `${step}: ${this.errors.join('; ')}`);
  }

  async screenshot(name) {
    if (!this.page || !this.artifacts) return null;
    const file = path.join(this.artifacts, `${name}.png`);
    try {
      await this.page.screenshot({ path: file, fullPage: true });
      return file;
    } catch {
      return null;
    }
  }

  async close() {
    await this.browser.close().catch(() => {});
  }

  // Opens an interface page by its path; `referer` stands for a link
  // followed inside the interface (the interface reads variables only then).
  // A target with a query carries the session's form token, as the
  // interface's own links do.
  async open(target = '', { referer = true } = {}) {
    let url = BASE + target;
    if (target.includes('?')) {
      const token = await this.page.locator('input[name=qrtoken]').first().getAttribute('value', { timeout: 2000 })
        .catch(() => null);
      if (token) url += `&qrtoken=${token}`;
    }
    const response = await this.page.goto(url, referer ? { referer: BASE } : {});
    check(response, `no response for ${url}`);
    check(response.status() === 200, `${url} answered ${response.status()}`);
    this.visited.push(target);
    return response;
  }

  // Runs `action` (a click or a submit) and waits for the page it loads.
  async navigate(action) {
    const [response] = await Promise.all([this.page.waitForNavigation({ waitUntil: 'load' }), action()]);
    check(!response || response.status() === 200, `${this.page.url()} answered ${response && response.status()}`);
    this.visited.push(this.page.url().slice(BASE.length));
    return response;
  }

  text() {
    return this.page.innerText('body');
  }

  async cookie(name) {
    const cookies = await this.context.cookies(BASE);
    return cookies.find((c) => c.name === name) || null;
  }

  // --- log-in and menu

  loginForm() {
    return this.page.locator('form:has(input[name=password])');
  }

  async submitLogin(user, password) {
    const form = this.loginForm();
    await form.locator('input[name=username]').fill(user);
    await form.locator('input[name=password]').fill(password);
    return this.navigate(() => form.locator('[type=submit]').first().click());
  }

  async login(user, password) {
    await this.open('', { referer: false });
    check(await this.loginForm().count() === 1, 'the first page shows no log-in form');
    await this.submitLogin(user, password);
    check(await this.hasMenu(), 'no menu after logging in');
  }

  async hasMenu() {
    return (await this.page.locator('table.menu a[href="config"]').count()) > 0;
  }

  async menu(target) {
    return this.navigate(() => this.page.locator(`table.menu a[href="${target}"]`).first().click());
  }

  // --- editor

  async section(name) {
    if (!this.page.url().startsWith(BASE + 'config')) await this.menu('config');
    await this.page.locator('select[name=section]').selectOption(name);
    await this.navigate(() => this.page.locator('form:has(select[name=section]) [type=submit]').click());
    check(await this.page.locator('table.sectiondesc').count() === 1, `the ${name} section page is not shown`);
  }

  // The row labelled `label` in `scope` (the innermost: rows of enclosing
  // tables contain it too).
  row(scope, label) {
    const exact = new RegExp(`^\\s*${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);
    return scope.locator('tr').filter({ has: this.page.locator('td.minwd').filter({ hasText: exact }) }).last();
  }

  // The form control in the row labelled `label` of the form `scope`.
  field(scope, label, selector = 'input[type=text], textarea, select') {
    return this.row(scope, label).locator(selector).first();
  }

  globalsForm() {
    return this.page.locator('table.sectionGlobals form');
  }

  ruleForm() {
    return this.page.locator('table.entrydialog form');
  }

  async setGlobals(values) {
    const form = this.globalsForm();
    for (const [label, value] of Object.entries(values)) await this.field(form, label).fill(value);
    await this.navigate(() => form.locator('[type=submit]').first().click());
  }

  async globalValue(label) {
    return this.field(this.globalsForm(), label).inputValue();
  }

  async openAddForm(subsection) {
    const link = this.page.locator(`table.subsectionheader a[href*="subsection=${subsection}&"][href*="dialog=show"]`);
    await this.navigate(() => link.first().click());
    check(await this.ruleForm().count() === 1, `no rule form for ${subsection}`);
  }

  // Types each value into the auto-complete widget of the row `label` and
  // takes it as an entry of its own.
  async suggest(label, values) {
    const row = this.row(this.ruleForm(), label);
    const input = row.locator('.ms-ctn input[type=text]').first();
    for (const value of values) {
      await input.click();
      await input.pressSequentially(value);
      await input.press('Enter');
    }
    const chips = await row.locator('.ms-sel-item').allInnerTexts();
    for (const value of values) {
      check(chips.some((c) => c.trim() === value), `${label}: the widget holds ${JSON.stringify(chips)}, not ${value}`);
    }
  }

  // Fills the open rule form (text fields by label) and presses its button.
  async submitRule(values, action = 'add') {
    const form = this.ruleForm();
    for (const [label, value] of Object.entries(values)) await this.field(form, label).fill(value);
    await this.navigate(() => form.locator(`[name=action][value=${action}]`).click());
  }

  // The rules shown on the section page: subsection, id and text, in order.
  rules(subsection) {
    return this.page.evaluate((sub) => {
      const out = [];
      for (const a of document.querySelectorAll('table.entrylist a[href*="action=delete"]')) {
        const query = new URLSearchParams(a.getAttribute('href').split('?')[1]);
        if (sub && query.get('subsection') !== sub) continue;
        out.push({ subsection: query.get('subsection'), id: Number(query.get('id')),
          text: a.closest('table.entrylist').innerText });
      }
      return out;
    }, subsection);
  }

  // Follows a rule's action link (delete, clone, shift with a direction).
  async ruleAction(subsection, id, action, direction = null) {
    const links = this.page.locator('table.entrylist a');
    const index = await links.evaluateAll((anchors, want) => anchors.findIndex((a) => {
      const query = new URLSearchParams((a.getAttribute('href') || '').split('?')[1] || '');
      return query.get('subsection') === want.subsection && query.get('action') === want.action
        && query.get('id') === String(want.id) && query.get('direction') === want.direction;
    }), { subsection, id, action, direction });
    check(index >= 0, `no ${action} ${direction || ''} link for ${subsection} rule ${id}`);
    await this.navigate(() => links.nth(index).click());
  }

  async save() {
    await this.menu('save');
    const form = this.page.locator('form:has(input[name=filename])');
    check(await form.locator('input[name=filename]').inputValue() !== '', 'the save form offers no file name');
    await this.navigate(() => form.locator('[type=submit]').first().click());
    check((await this.text()).includes('File saved'), `save: ${await this.text()}`);
  }

  // --- traffic outside the browser

  // A GET through the proxy in absolute form, as a client would send it.
  proxyGet(url) {
    return new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port: this.proxyPort, method: 'GET', path: url,
        headers: { Host: new URL(url).host, Connection: 'close' } }, (response) => {
        const chunks = [];
        response.on('data', (c) => chunks.push(c));
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
          body: Buffer.concat(chunks).toString('latin1') }));
      });
      request.on('error', reject);
      request.setTimeout(15000, () => request.destroy(new Error(`time-out fetching ${url}`)));
      request.end();
    });
  }
}
