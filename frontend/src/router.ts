import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import QiraLogin from './views/QiraLogin.vue'
import { useMemberAuthStore } from './stores/memberAuth'

const signedIn = () => {
  if (!useMemberAuthStore().isSignedIn) return '/login'
  return true
}

// Every screen but sign-in is loaded on demand.
export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: () => (useMemberAuthStore().isSignedIn ? '/qira' : '/login') },
  { path: '/login', name: 'login', component: QiraLogin },
  { path: '/qira', name: 'qira', component: () => import('./views/QiraShell.vue'), beforeEnter: signedIn },
  { path: '/qira-store', name: 'store', component: () => import('./views/QiraStore.vue'), beforeEnter: signedIn },
  { path: '/qira-checkout', name: 'checkout', component: () => import('./views/QiraCheckout.vue'), beforeEnter: signedIn },
  { path: '/qira-orders', name: 'orders', component: () => import('./views/QiraOrders.vue'), beforeEnter: signedIn },
  { path: '/qira-usage', name: 'usage', component: () => import('./views/QiraUsage.vue'), beforeEnter: signedIn },
  { path: '/qira-devices', name: 'devices', component: () => import('./views/QiraDeviceManagement.vue'), beforeEnter: signedIn },
  { path: '/redeem', name: 'redeem', component: () => import('./views/QiraRedeem.vue') },
  { path: '/qira-register', name: 'register', component: () => import('./views/QiraRegister.vue') },
  { path: '/qira-forgot-password', name: 'forgot-password', component: () => import('./views/QiraForgotPassword.vue') },
  { path: '/qira-reset-password', name: 'reset-password', component: () => import('./views/QiraResetPassword.vue') },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHashHistory(), routes })
