import { ElMessage } from 'element-plus/es/components/message/index.mjs'

// Transient message at the top centre: gone after three seconds, no close button.
function show(type, message) {
  ElMessage({ type, message, duration: 3000, showClose: false, placement: 'top' })
}

export const toast = {
  success: (message) => show('success', message),
  error: (message) => show('error', message),
}
