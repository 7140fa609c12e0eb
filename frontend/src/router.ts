import { createRouter, createWebHashHistory } from 'vue-router'
import QiraHome from './views/QiraHome.vue'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [{ path: '/', name: 'home', component: QiraHome }],
})
