import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router'
import { activeBrand, assertBrand } from './brand'
import { warmAppVersion } from './api/identity'
import './styles/look.css'
import { wireConnection } from './connection/wire'
import { wireReach } from './reach'
import { wireAccount } from './account/wire'

assertBrand()
document.documentElement.lang = activeBrand.htmlLang
document.title = activeBrand.productName
warmAppVersion()

const app = createApp(App).use(createPinia()).use(router)
wireConnection()
wireReach()
wireAccount()
app.mount('#app')

// The splash stays until the application has rendered its first element, then fades out.
const splash = document.getElementById('qm-splash')
if (splash) {
  requestAnimationFrame(() => {
    splash.classList.add('qm-fade')
    setTimeout(() => splash.remove(), 300)
  })
}
