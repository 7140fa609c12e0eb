import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import QiraHome from '../views/QiraHome.vue'

describe('home view', () => {
  it('shows the product name and the client version', () => {
    const wrapper = mount(QiraHome, { global: { plugins: [createPinia()] } })
    expect(wrapper.text()).toContain('Qira Morvik VPN')
    expect(wrapper.text()).toContain('v2.0.153')
  })
})
