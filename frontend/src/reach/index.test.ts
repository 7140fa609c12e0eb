import { afterEach, describe, expect, it } from 'vitest'
import { controlPlaneDomains } from '../connection/buildProfile'
import { defaultSeams, installSeams } from '../connection/seams'
import { installNative } from '../test/native'
import { mirrorHosts } from '.'

describe('mirror hosts', () => {
  afterEach(() => installSeams(defaultSeams))

  it('are the object-storage and S3 hosts of both environments, awaited by the control-plane list', async () => {
    installNative({
      App: {
        GetMirrorUrls: () => ({
          prod: ['https://p-oss.example.com/VABCP', 'https://p-s3.example.com/VABCP', 'https://gitlab.example.com/raw?ref=master'],
          uat: ['http://127.0.0.1:9/mirrors/uat/oss', 'https://p-s3.example.com/VABCP', 'https://gitlab.example.com/raw?ref=uat'],
        }),
        GetMirrorKeys: () => ({}),
      },
    })
    const hosts = await mirrorHosts()
    expect(hosts).toEqual(['p-oss.example.com', 'p-s3.example.com'])
    installSeams({ mirrorHosts })
    expect(await controlPlaneDomains(async () => 'API.qiramorvik.com.', () => {})).toEqual(['api.qiramorvik.com', ...hosts])
  })
})
