// Deployment data of the store screen: the customer-service chat that hands out free test
// traffic. Empty in this build; the notice is shown only when it is set.
export const SUPPORT_CHAT_HANDLE: string = ''
