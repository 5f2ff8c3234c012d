#pragma once

// The relying-party library in one include.

#include "lib/webauthn/attestation.hpp"
#include "lib/webauthn/authenticator_data.hpp"
#include "lib/webauthn/client_data.hpp"
#include "lib/webauthn/cose.hpp"
#include "lib/webauthn/errors.hpp"
#include "lib/webauthn/relying_party.hpp"
#include "lib/webauthn/response.hpp"
#include "lib/webauthn/session.hpp"
