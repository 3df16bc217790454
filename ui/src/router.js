import { createRouter, createWebHistory } from 'vue-router'
import LoginView from './views/LoginView.vue'

// The login view is what the window opens on; the others load when first visited, so that its
// first paint carries only what it shows (vite.config.js checks the build for it).
export const routes = [
  { path: '/', redirect: '/login' },
  { path: '/login', name: 'Login', component: LoginView },
  { path: '/workorder', name: 'WorkOrder', component: () => import('./views/WorkOrderView.vue') },
  { path: '/settings', name: 'Settings', component: () => import('./views/SettingsView.vue') },
]

export function createAppRouter(history = createWebHistory('/')) {
  return createRouter({ history, routes })
}
