// Build settings of the program: the platform's API domain and the identity provider's defaults.
#pragma once

namespace vantle::settings {

// The domain under which the default environment reaches every service ("<service>.<domain>").
inline constexpr const char kPlatformApiDomain[] = "apis.plexum.io";
// The identity provider of user accounts.
inline constexpr const char kAuthProvider[] = "auth0";
inline constexpr const char kIdentityProviderDomain[] = "auth.plexum.io";
inline constexpr const char kTenantId[] = "plexum";
inline constexpr const char kClientId[] = "Qw7ZrT2mLpX9vBn4Ks8JdHy3Gc6Ef5Ua";
// The audience of the access tokens the identity provider issues for the platform's API.
inline constexpr const char kApiAudience[] = "https://apis.plexum.io/";

}  // namespace vantle::settings
