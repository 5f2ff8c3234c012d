/*
 * Drives a registration or a login from begin to finish, with SoftAuthenticator in the browser's
 * and device's place. Each run takes the challenge from the session that begin returned, has the
 * authenticator answer, turns the answer into JSON, parses it and hands it to the matching finish
 * call. Optional hooks can alter the data between these steps, so a test can spoil one thing and
 * leave the rest genuine. The first step that fails ends the run with its error, which classify
 * turns into an Outcome.
 */
#pragma once

// Runs whole ceremonies against a relying party with the software authenticator, classifying
// the outcome the way callers must tell them apart.

#include <functional>
#include <string>

#include "lib/webauthn/webauthn.hpp"
#include "soft_authenticator.hpp"

namespace webauthn_test {

enum class Outcome { Ok, Malformed, Refused, CloneWarning, OtherError };

inline const char* name(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "Ok";
    case Outcome::Malformed:
      return "Malformed";
    case Outcome::Refused:
      return "Refused";
    case Outcome::CloneWarning:
      return "CloneWarning";
    default:
      return "OtherError";
  }
}

// Malformed is tested first, so an error that matches both kinds counts as Malformed.
inline Outcome classify(const lib::Error& e) {
  if (lib::is(e, lib::webauthn::ErrMalformed)) return Outcome::Malformed;
  if (lib::is(e, lib::webauthn::ErrVerification)) return Outcome::Refused;
  return Outcome::OtherError;
}

// A clone warning comes with a successful result: the credential is there, with its flag set.
inline Outcome classify(const lib::Result<lib::webauthn::Credential>& r) {
  if (!r) return classify(r.error());
  return r->cloneWarning ? Outcome::CloneWarning : Outcome::Ok;
}

// The result is dereferenced unchecked, so this configuration must stay one that create accepts.
inline lib::webauthn::RelyingParty exampleParty() {
  return *lib::webauthn::RelyingParty::create(
      {"example.org", "Example", {"https://example.org", "https://login.example.org"}});
}

// Begin, let the authenticator answer (after the hooks have had their say), parse, finish.
struct RegisterRun {
  // The hooks run in the order they are declared. This one runs before the authenticator answers,
  // so its answer is made from the changed input; output changes the finished answer before it
  // becomes JSON; context changes the user and session that finish will check against.
  std::function<void(Registration&)> input;
  std::function<void(RegistrationOutput&)> output;
  std::function<void(lib::webauthn::User&, lib::webauthn::SessionData&, const SoftAuthenticator&)>
      context;
};

// The user is a copy, so what the context hook does to it ends with the run. The authenticator is
// the caller's own, and any change to it lasts into the next ceremony.
inline lib::Result<lib::webauthn::Credential> registerCredential(
    const lib::webauthn::RelyingParty& rp, lib::webauthn::User user, SoftAuthenticator& auth,
    Registration r, const RegisterRun& run = {}) {
  auto begin = rp.beginRegistration(user);
  if (!begin) return std::unexpected(begin.error());
  // A challenge the caller has set is kept, which lets a test answer with one the session did not
  // issue.
  if (r.challenge.empty()) r.challenge = begin->session.challenge;
  if (run.input) run.input(r);
  auto out = auth.makeCredential(r);
  if (run.output) run.output(out);
  lib::webauthn::SessionData session = begin->session;
  if (run.context) run.context(user, session, auth);
  auto parsed = lib::webauthn::parseCredentialCreationResponse(out.json());
  if (!parsed) return std::unexpected(parsed.error());
  return rp.finishRegistration(user, session, *parsed);
}

struct LoginRun {
  std::function<void(Assertion&)> input;
  std::function<void(AssertionOutput&)> output;
  std::function<void(lib::webauthn::User&, lib::webauthn::SessionData&, const SoftAuthenticator&)>
      context;
};

// Same steps and hook order as registerCredential; an empty challenge in the assertion is filled
// from the session.
inline lib::Result<lib::webauthn::Credential> login(const lib::webauthn::RelyingParty& rp,
                                                    lib::webauthn::User user,
                                                    SoftAuthenticator& auth, Assertion a = {},
                                                    const LoginRun& run = {}) {
  auto begin = rp.beginLogin(user);
  if (!begin) return std::unexpected(begin.error());
  if (a.challenge.empty()) a.challenge = begin->session.challenge;
  if (run.input) run.input(a);
  auto out = auth.getAssertion(a);
  if (run.output) run.output(out);
  lib::webauthn::SessionData session = begin->session;
  if (run.context) run.context(user, session, auth);
  auto parsed = lib::webauthn::parseCredentialRequestResponse(out.json());
  if (!parsed) return std::unexpected(parsed.error());
  return rp.finishLogin(user, session, *parsed);
}

// The same for a ceremony begun without a user; `user` is the account the caller found by the
// response's user handle.
inline lib::Result<lib::webauthn::Credential> discoverableLogin(
    const lib::webauthn::RelyingParty& rp, lib::webauthn::User user, SoftAuthenticator& auth,
    Assertion a = {}, const LoginRun& run = {}) {
  // No account is named at this point; the user first reaches the relying party in
  // finishDiscoverableLogin, after the context hook has had the chance to change it.
  auto begin = rp.beginDiscoverableLogin();
  if (!begin) return std::unexpected(begin.error());
  if (a.challenge.empty()) a.challenge = begin->session.challenge;
  if (run.input) run.input(a);
  auto out = auth.getAssertion(a);
  if (run.output) run.output(out);
  lib::webauthn::SessionData session = begin->session;
  if (run.context) run.context(user, session, auth);
  auto parsed = lib::webauthn::parseCredentialRequestResponse(out.json());
  if (!parsed) return std::unexpected(parsed.error());
  return rp.finishDiscoverableLogin(user, session, *parsed);
}

}  // namespace webauthn_test
