// An independent OAuth 2.0 authorization server (oidc-provider) for the sign-in tests: dynamic client
// registration, PKCE, resource indicators and refresh-token rotation, at the routes the cloud service
// uses. Every sign-in is approved at once for a fixed test user, so a plain HTTP client that keeps
// cookies and follows redirects can play the browser.
//
// Serves on 127.0.0.1 at a free port and prints that port as one line; runs until killed.
import http from 'node:http';

import { Provider } from 'oidc-provider';

const SCOPE = 'quillory:documents';
const ACCOUNT = 'peer-test-user';

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();

const provider = new Provider(`http://127.0.0.1:${port}`, {
  routes: {
    registration: '/oauth/register',
    authorization: '/oauth/authorize',
    token: '/oauth/token',
  },
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: async (_ctx, _client, oneOf) => oneOf,
      useGrantedResource: async () => true,
      getResourceServerInfo: async (_ctx, resource) => ({
        scope: SCOPE,
        audience: resource,
        accessTokenFormat: 'opaque',
        accessTokenTTL: 3600,
      }),
    },
  },
  // What a public native client that registers with only a name and redirect URIs gets: loopback
  // redirects on any port, no client secret, and refresh tokens.
  clientDefaults: {
    application_type: 'native',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'none',
  },
  // SCOPE is not listed here: it belongs to the resource server (getResourceServerInfo above).
  scopes: ['openid', 'offline_access'],
  pkce: { required: () => true },
  issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
  rotateRefreshToken: true,
  findAccount: async (_ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
  interactions: { url: async (_ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ['peer-test-cookie-key'] },
});

const handle = provider.callback();
server.on('request', async (req, res) => {
  // Every interaction (the login, and the consent a native client always needs) is settled at once:
  // the test user signs in and grants exactly what the request asks for.
  if (req.url.startsWith('/interaction/')) {
    try {
      const { params, session, grantId } = await provider.interactionDetails(req, res);
      const accountId = session?.accountId ?? ACCOUNT;
      const grant = (grantId && (await provider.Grant.find(grantId)))
        || new provider.Grant({ accountId, clientId: params.client_id });
      const asked = String(params.scope || '').split(' ');
      grant.addOIDCScope(asked.filter((s) => s === 'openid' || s === 'offline_access').join(' '));
      for (const resource of [params.resource].flat().filter(Boolean)) grant.addResourceScope(resource, SCOPE);
      const consentGrant = await grant.save();
      await provider.interactionFinished(
        req,
        res,
        { login: { accountId }, consent: { grantId: consentGrant } },
        { mergeWithLastSubmission: true },
      );
    } catch (err) {
      res.statusCode = 500;
      res.end(String(err));
    }
    return;
  }
  handle(req, res);
});

process.stdout.write(`${port}\n`);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
