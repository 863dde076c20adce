# Compile-time product settings, turned into generated/nuvrel_build_settings.h.
set(NUVREL_RUNTIME_ENVIRONMENT "development" CACHE STRING "development, staging or production")
set_property(CACHE NUVREL_RUNTIME_ENVIRONMENT PROPERTY STRINGS development staging production)
set(NUVREL_PRODUCTION_APP_ID "com.nuvrel.client" CACHE STRING "Application id of the production build")
set(NUVREL_STAGING_APP_ID "com.nuvrel.client.staging" CACHE STRING "Application id of the staging build")
set(NUVREL_DOH_RESOLVER "https://dns.nuvrel.com/dns-query" CACHE STRING "DNS-over-HTTPS resolver")
set(NUVREL_DEVELOPMENT_CONTROL_PLANE "http://127.0.0.1:8443" CACHE STRING
    "Control-plane origin of the development environment (plain HTTP on loopback only)")
set(NUVREL_STAGING_CONTROL_PLANE "https://api.staging.nuvrel.com" CACHE STRING
    "Control-plane origin of the staging environment")
set(NUVREL_PRODUCTION_CONTROL_PLANE "https://api.nuvrel.com" CACHE STRING
    "Control-plane origin of production; a host under .invalid keeps production disabled")
set(NUVREL_PLACEHOLDER_CONTROL_PLANE "https://api.nuvrel.invalid" CACHE STRING
    "Placeholder control-plane origin (https, under .invalid) that a VPN path probe may name")
set(NUVREL_SERVICE_TENANT_ID "" CACHE STRING
    "Service tenant id (lower-case UUID); a development build left empty uses the development tenant")
set(NUVREL_CHECKOUT_HOST "checkout.stripe.com" CACHE STRING
    "Host of the payment provider's hosted checkout pages")
set(NUVREL_PORTAL_HOST "billing.stripe.com" CACHE STRING
    "Host of the payment provider's billing portal")
set(NUVREL_TERMS_URL "https://nuvrel.com/legal/terms" CACHE STRING
    "The service's terms of service (an https page on the service's own site)")
set(NUVREL_PRIVACY_URL "https://nuvrel.com/legal/privacy" CACHE STRING
    "The service's privacy policy (an https page on the service's own site)")
set(NUVREL_BUILD_NUMBER "1" CACHE STRING
    "Build number of the application (a positive decimal integer, the bundle's build version)")
# Self-update: all three empty (the default) leave the build unconfigured, without an updater.
set(NUVREL_UPDATE_CHANNEL "" CACHE STRING "Update channel: staging, production or empty")
set(NUVREL_UPDATE_FEED_URL "" CACHE STRING "https address of the update feed (appcast.xml)")
set(NUVREL_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Base64 Ed25519 public key (32 bytes) that signs the update archives")

if(NOT NUVREL_RUNTIME_ENVIRONMENT MATCHES "^(development|staging|production)$")
  message(FATAL_ERROR "NUVREL_RUNTIME_ENVIRONMENT must be development, staging or production")
endif()
if(NOT NUVREL_PLACEHOLDER_CONTROL_PLANE MATCHES "^https://[a-z0-9.-]+\\.invalid$")
  message(FATAL_ERROR "NUVREL_PLACEHOLDER_CONTROL_PLANE must be an https origin under .invalid")
endif()
if(NOT NUVREL_BUILD_NUMBER MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "NUVREL_BUILD_NUMBER must be a positive decimal integer without leading zeros")
endif()
foreach(host_setting NUVREL_CHECKOUT_HOST NUVREL_PORTAL_HOST)
  if(NOT ${host_setting} MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "${host_setting} must be a lower-case host name")
  endif()
endforeach()
foreach(link_setting NUVREL_TERMS_URL NUVREL_PRIVACY_URL)
  if(NOT ${link_setting} MATCHES "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:443)?/[^ \"\\\\@]*$")
    message(FATAL_ERROR "${link_setting} must be an https link with a path and no user information")
  endif()
endforeach()
if(NUVREL_RUNTIME_ENVIRONMENT STREQUAL "staging")
  set(NUVREL_APP_ID "${NUVREL_STAGING_APP_ID}")
else()
  set(NUVREL_APP_ID "${NUVREL_PRODUCTION_APP_ID}")
endif()
# The signed gateways cannot be built without a tenant. A development build that names none
# gets the tenant of the fake control plane; this is decided here rather than in a preset
# because the staging preset inherits the development one and must stay empty unless set.
set(NUVREL_DEVELOPMENT_TENANT_ID "6f1d3c2a-8b4e-4c7d-9a15-2e3f4b5c6d7e")
if(NUVREL_RUNTIME_ENVIRONMENT STREQUAL "development" AND NUVREL_SERVICE_TENANT_ID STREQUAL "")
  set(NUVREL_EFFECTIVE_TENANT_ID "${NUVREL_DEVELOPMENT_TENANT_ID}")
else()
  set(NUVREL_EFFECTIVE_TENANT_ID "${NUVREL_SERVICE_TENANT_ID}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/nuvrel_build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/nuvrel_build_settings.h @ONLY)
