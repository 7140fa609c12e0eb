// Shared by the WebDriver benchmarks: signs the stand-in's demo member in from the sign-in screen
// and waits for home; the explanation of the authorisation prompt is marked as read, so a click on
// connect connects.
const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`

export async function signInDemoToHome(s) {
  await s.waitFor(`return !!${q('#login-username')}`)
  await s.run(`for (const [sel, v] of [['#login-username', 'demo'], ['#login-password', 'demo1234']]) {
    const e = document.querySelector(sel); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })) }
    document.querySelector('[data-testid=login-submit]').click(); return true`)
  await s.waitFor(`return !!${q('[data-testid=connect-button]')}`)
  await s.run(`localStorage.setItem('qira_uac_hint_ack', '1'); return true`)
}
