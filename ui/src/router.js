import { createRouter, createWebHistory } from 'vue-router'
import LoginView from './views/LoginView.vue'
import SettingsView from './views/SettingsView.vue'
import WorkOrderView from './views/WorkOrderView.vue'

// Views are imported statically: the build must stay one script file.
export const routes = [
  { path: '/', redirect: '/login' },
  { path: '/login', name: 'Login', component: LoginView },
  { path: '/workorder', name: 'WorkOrder', component: WorkOrderView },
  { path: '/settings', name: 'Settings', component: SettingsView },
]

export function createAppRouter(history = createWebHistory('/')) {
  return createRouter({ history, routes })
}
