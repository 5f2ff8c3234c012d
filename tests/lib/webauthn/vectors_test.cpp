// Published responses checked against this relying party. Data only, from:
//  - W3C Web Authentication Level 3, section 16 "Test Vectors" (editor's draft as added in
//    w3c/webauthn commit 6737d23, "Add test vectors"): RP id example.org, origin
//    https://example.org.
//  - py_webauthn (duo-labs/py_webauthn), tests/test_verify_registration_response.py and
//    tests/test_verify_authentication_response.py: RP id localhost, origin http://localhost:5000.
//  - SimpleWebAuthn (MasterKale/SimpleWebAuthn), packages/server/src/registration/
//    verifyRegistrationResponse.test.ts.
// Their attestation certificates are not checked for expiry or chained to any root: nothing
// here assesses attestation trust.

#include <gtest/gtest.h>

#include "ceremony.hpp"
#include "lib/webauthn/encoding.hpp"

namespace {

namespace wa = lib::webauthn;
using namespace webauthn_test;

// Session state as a relying party would hold it between starting and finishing a registration.
// The challenge must be the base64url text that the client data carries, not raw bytes, because it
// is kept here exactly as given. Vectors published in hex are therefore converted by the caller
// first, while those published in base64url pass straight through.
wa::SessionData registrationState(std::string challengeB64, std::string rpId,
                                  std::string userId = "vector-user") {
  wa::SessionData s;
  s.challenge = std::move(challengeB64);
  s.rpId = std::move(rpId);
  s.userId = std::move(userId);
  // Offers all the algorithms the library lists, so a vector is not turned away because the
  // session failed to ask for its key type. The rows below use EC as well as RSA keys.
  for (auto alg : wa::cose::kAlgorithms)
    s.credParams.push_back({"public-key", alg});
  return s;
}

// The login counterpart of registrationState. The challenge is again base64url text, but
// credentialId must be the raw bytes: callers decode it first, just as a stored credential holds
// it. credParams stays empty because no key is created during a login.
wa::SessionData loginState(std::string challengeB64, std::string rpId, std::string credentialId,
                           std::string userId = "vector-user") {
  wa::SessionData s;
  s.challenge = std::move(challengeB64);
  s.rpId = std::move(rpId);
  s.userId = std::move(userId);
  // Allowing this single credential ties the session to the key under test, so a response with
  // another id does not belong to it.
  s.allowedCredentials = {std::move(credentialId)};
  return s;
}

// Wraps published values in the JSON shape the parser reads. The three arguments are inserted
// unchanged, so they must already be base64url text, which needs no JSON escaping. One id serves
// for both id and rawId, since the parser refuses a response in which they differ. The empty
// transports list is still a list, as the parser requires.
std::string registrationJSON(std::string_view idB64, std::string_view clientDataB64,
                             std::string_view attestationB64) {
  return "{\"id\":\"" + std::string(idB64) + "\",\"rawId\":\"" + std::string(idB64) +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" +
         std::string(clientDataB64) + "\",\"attestationObject\":\"" + std::string(attestationB64) +
         "\",\"transports\":[]},\"clientExtensionResults\":{}}";
}

// The same wrapper for a login. The published signature covers the decoded authenticator data and
// the hash of the decoded client data, so these strings must reach the parser untouched: a single
// changed character would make the signature fail.
std::string assertionJSON(std::string_view idB64, std::string_view clientDataB64,
                          std::string_view authDataB64, std::string_view signatureB64,
                          std::string_view userHandleB64 = {}) {
  // Without a handle the whole member is left out, including its leading comma, rather than
  // written as null or as an empty string.
  std::string handle = userHandleB64.empty()
                           ? std::string()
                           : ",\"userHandle\":\"" + std::string(userHandleB64) + "\"";
  return "{\"id\":\"" + std::string(idB64) + "\",\"rawId\":\"" + std::string(idB64) +
         "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" +
         std::string(clientDataB64) + "\",\"authenticatorData\":\"" + std::string(authDataB64) +
         "\",\"signature\":\"" + std::string(signatureB64) + "\"" + handle +
         "},\"clientExtensionResults\":{}}";
}

// Runs a registration from JSON text to stored credential: parse, then verify against the session.
// A parse error is returned as it is, before any verification, so a caller can tell malformed
// input from a refused ceremony by the error it receives.
lib::Result<wa::Credential> finishRegistration(const wa::RelyingParty& rp, const wa::SessionData& s,
                                               const std::string& json) {
  auto parsed = wa::parseCredentialCreationResponse(json);
  if (!parsed) return std::unexpected(parsed.error());
  // The user takes its id from the session, so both name the same account. Its credential list is
  // empty, which means that the new id cannot clash with one already registered.
  wa::User user{s.userId, "vector", "Vector", {}};
  return rp.finishRegistration(user, s, *parsed);
}

// Runs a login the same way, with stored as the user's credential. That object supplies the public
// key and the last known counter, so it must come from the matching registration or be filled in
// by hand. The returned credential carries the updated counter and flags, while stored itself
// stays unchanged.
lib::Result<wa::Credential> finishLogin(const wa::RelyingParty& rp, const wa::SessionData& s,
                                        const wa::Credential& stored, const std::string& json) {
  auto parsed = wa::parseCredentialRequestResponse(json);
  if (!parsed) return std::unexpected(parsed.error());
  // The credential sits in the user and its id in the session's allowed list. The callers derive
  // both from the same id, which a successful login depends on.
  wa::User user{s.userId, "vector", "Vector", {stored}};
  return rp.finishLogin(user, s, *parsed);
}

// ----- W3C Level 3 test vectors (hex, as published) -----

struct W3cVector {
  // Shown by SCOPED_TRACE, so a failure inside the loop says which row it belongs to.
  const char* name;
  std::string credentialId;
  // Registration half, as hex text. The challenge appears twice in a row: once here and once, as
  // base64url, inside the client data. The two must agree, because the session is built from this
  // one.
  std::string regChallenge, regClientData, attestationObject;
  // Login half, also hex. Its signature must verify with the public key found in the registration
  // half, so the two halves of a row cannot be mixed with those of another. These strings are
  // empty in kCrossOrigin, which is never used to sign in.
  std::string authChallenge, authClientData, authenticatorData, signature;
  // The expected results: the format named in the attestation object and the type the library
  // concludes from the statement. A packed statement can give either "self" or "basic", so the two
  // are checked separately.
  const char* fmt;
  const char* attestationType;
};

// An id of 1023 bytes, thus 2046 hex digits, the longest that Web Authentication allows. It is a
// separate constant because its row needs it twice: as the expected id and again inside the
// attestation object, between the length field and the public key. Changing its size would make
// that length field and the enclosing CBOR length wrong.
const std::string kLongCredentialId =
    "90622d4f42a790bd5febfe545485cce5046ac9e2ac8a09ec6ba01fdb3aa3ed2678255aece6ea92c2a34e739c8db91c"
    "a27684d82edcbc4f7c319a1e4b29e9968be0736eaa8f9d545e598c82f144828220dd8cc6512277a719267c4dd5191f"
    "d39ee8fa330241ca118e99da34a2753147fa91e44ce567d8baf6059e6d4f90b83c95b25ae7c43b0afbe4cb58a9eb34"
    "600a0c1e97a6a004a30c379f890440699d8b2b4f4b222de39ff7366a69af97037c910ad268563c83edd83938b8595f"
    "25e58f6b94a7229e3a1ca18de641867f3da89d409188baa1d1f74b9c26affdd6b240cd6ab310194c98fe134fa8c688"
    "dbe11f217ee2afc1b420a9ec381103759a750ce3df399bdf5ab3ceaa1e7ce8c4226160a7e89bb390672b932f2be7d7"
    "db7642e71c470bf8a7dadb807e3ae21077309556eb7a9f51656587eace26d62014d51952bb1d17129c201433bd9716"
    "cdb27e7d25a7d3930c892f96a8465ced268e1e5f4a193431c9babf1930df6871f79b8d48eefad05f94d6f01fedc070"
    "8dbde13583ad1e9d94fb525464c077cd908cb1f0eb867033a831a7ebb5ef3f584d7bf2ec00ff8cc70780b872f7b9d8"
    "a20593eaf715ee20c8a46d7504ea24750c93bfc971e7a2437c4c4dc69fdf9c0c835fcf63f94969ecfae7c283b92574"
    "11c6b6b783eadb474d32663ceaa5d7bbacae1897f5a73e289e1d1a5e7e449eec86c0fcb9621720ebd3520e863f65b2"
    "97549a145ac29e2ab199b29d63a6ee9b28a803e413bd83889010e18edfa30ba29adb9368d80fec7ec3f68b7d82889e"
    "ec6377493f9ae8b334fb64992bd4baedf8c96a52d6b2b1e4c70faee95d8745be7e31478a271b2402d7a3e825c026b2"
    "5e6b17475cb4ed7660b8c956d1ad89d85e08fa1b32e2bfea59674e024287fcad4de44a2bdbce06feaf43b61473634a"
    "1178a51fc9d2e77b841b58f28f7dd80cc5e15a2a1b930bdf6d261e87b160732d82ed672a7d4bcf9ec19cf8c6d6aa57"
    "63eaac28699c7081601da1c3aec0a1757ca24eb9dd36bbac78a2d0390329740f88d74cd9ffdffe4a2bf7052d1dac84"
    "a2d9296ca1edba82d5a99d0920926475e88b4e52bbaa5840a263baaf18712d027190e02fc336f48385c234c4cd9ab7"
    "65e7df9870be843f90dfe546f239caf489b248f078495443188a5b5a62efc10e0afa83a135b46c89ed0fd17727052b"
    "5a3ef51671685b720e6cd92163c993f6083862b6ddc445c54f120a3593edaf263f4be3466be7682f84ce0a5b08246c"
    "728945b53e7ed3b824f75dc9da830002372a02d3237a7bdfa6aa57ad4ba0db8170182c9d872375bc2485e756da8b96"
    "53ac281df4d8ad2452e430dad1df3e28a49a29a7781ec488313a9ab44959b136f23d94bb8abb97e92fde902eca1f17"
    "39ee90527e9a9cb310bd5787afb4e2342ce41763c1a55f4b73aca5c8c500037017d6c4ea";

// Returns the rows that complete both a registration and a login. LongCredentialIdKeepsItsFlags
// picks its row by position, so new rows belong at the end; one inserted before the long id would
// make that test read a different vector.
std::vector<W3cVector> w3cVectors() {
  // Braces fill the members in declaration order: name, credential id, three registration strings,
  // four login strings, then the expected format and type. All the strings except the first would
  // compile in any order, so a swapped pair shows up only as a failing ceremony. Adjacent literals
  // join without a separator, which lets the hex break at any digit, even in the middle of a byte.
  return {
      {"none ES256", "f9aec6fc9e70fb8022f14956ed67010c19875786e07cf7ed142d6cf41a7bf5e9",
       "8446ccb9ab1db374750b2367ff6f3a1fb14b893372950a0a795df5e3a995c353",
       "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a226845624d75617"
       "3647333523143794e6e5f3238364837464c69544e796c516f4b6556333134366d5677314d222c226f726967696e"
       "223a2268747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226"
       "57874726144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974"
       "68206164646974696f6e616c206669656c647320696e20746865206675747572652c20737563682061732074686"
       "9733a20757369554e616956554c326f795a333668674e6974513d3d227d",
       "a363666d74646e6f6e656761747453746d74a068617574684461746158a4bfabc37432958b063360d3ad6461c9c"
       "4735ae7f8edd46592a5e0f01452b2e4b545000000006e68e7a58484a3264f66b77f5d6dc5bc0020f9aec6fc9e70"
       "fb8022f14956ed67010c19875786e07cf7ed142d6cf41a7bf5e9a5010203262001215820cfc8407a04dfa9f6e03"
       "fbeaed5bd8c8d228f0935ad341351f0d98cd2d4dcdfa82258200c448c016a91ad80916969daf80498667373b628"
       "991ad0083644603b6787e10a",
       "eb4380b9dece113645d11ebf201ed62a81ff36a5077ace6398954d108e6d43e1",
       "7b2274797065223a22776562617574686e2e676574222c226368616c6c656e6765223a2236304f417564374f455"
       "45a463052365f494237574b6f485f4e7155486573356a6d4a564e45493574512d45222c226f726967696e223a22"
       "68747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73657d",
       "bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b50100000000",
       "30450220715e21c6b13c98ad23c568cd72fd5f7188b3fd13f0a86135358c7c3335bcda1f022100f97a04b666149"
       "747295c6d65d4e3f6d645d6d15f7a52070f643ce06ad2dd5cc9",
       "none", "none"},
      {"packed self attestation ES256",
       "db1e8841e85c572bc6e8565f5880ae590e92f5b084c610b02900abb05974b50c",
       "df850e09db6afbdfab51697791506cfc39477f1f43a67c235794f4d802c8683f",
       "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a223334554f43647"
       "4712d392d7255576c336b5642735f446c4866783944706e776a5635543032414c49614438222c226f726967696e"
       "223a2268747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226"
       "57874726144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974"
       "68206164646974696f6e616c206669656c647320696e20746865206675747572652c20737563682061732074686"
       "9733a205f61366a2d747261513362436975786f7539735f62773d3d227d",
       "a363666d74667061636b65646761747453746d74a263616c67266373696758473045022100a5d57ae67a212ea7e"
       "0812a37f3c692ae39062bc948132f14c433d21bfbe1bf6302203b22120bd5d958defb4ab1bd91577a1114152cbe"
       "6e31b3568881695aa6238b6a68617574684461746158a4bfabc37432958b063360d3ad6461c9c4735ae7f8edd46"
       "592a5e0f01452b2e4b54100000000b4bbfa5d68e1693b6ef5a19a0e60ef7e0020db1e8841e85c572bc6e8565f58"
       "80ae590e92f5b084c610b02900abb05974b50ca501020326200121582093f1794dea21617508ffbd343b0344247"
       "82e9182774f027037bb3ff00f9ac674225820203cb763815962c1af3b82a5ef102d4e739a69d94ef639a95d486b"
       "525ab895cf",
       "1f54787ee3296594c03c12aef796c630c7510c32ca8a12927f61ac17ba82d4b5",
       "7b2274797065223a22776562617574686e2e676574222c226368616c6c656e6765223a224831523466754d705a5"
       "a544150424b75393562474d4d645244444c4b69684b536632477346377143314c55222c226f726967696e223a22"
       "68747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226578747"
       "26144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974682061"
       "64646974696f6e616c206669656c647320696e20746865206675747572652c207375636820617320746869733a2"
       "06f54472d7434646934325a753568546d4a5141645a513d3d227d",
       "bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b50500000000",
       "3045022100a9d7fd6cddcdb9e37499bd15c9dfc27920ce6a5744c2cfdf715f13f9a275b79902201503b3c7d97b0"
       "38df7a9fabd33a213318a764dc9425b93a4e9136cba863f5a09",
       "packed", "self"},
      {"packed ES256 with an attestation certificate",
       "8d43dfe2d1dd1f8d8fbd1ce6cc48908c70cc185b6ba1a4dfa951f08e1157ab61",
       "876ca4f52071c3e9b25509ef2cdf7ed64212b46e115d3763b4a7e2b71ea2b146",
       "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a226832796b39534"
       "278772d6d7956516e764c4e392d316b4953744734525854646a744b666974783669735559222c226f726967696e"
       "223a2268747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226"
       "57874726144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974"
       "68206164646974696f6e616c206669656c647320696e20746865206675747572652c20737563682061732074686"
       "9733a205432596947527246384c504b6c44786b4346316863673d3d227d",
       "a363666d74667061636b65646761747453746d74a363616c67266373696758473045022100e874452ef6ccc7c4c"
       "03794ab129ac0c81e3a129f087d40e56cef40df5246070502207b8a42d26bd5b240fa97404256d527b27f631bb1"
       "8ea5cf025aa96d147a469864637835638159022530820221308201c8a00302010202110088c220f83c8ef1feafe"
       "94deae45faad0300a06082a8648ce3d0403023062311e301c06035504030c15576562417574686e207465737420"
       "766563746f7273310c300a060355040a0c0357334331253023060355040b0c1c41757468656e74696361746f722"
       "04174746573746174696f6e204341310b30090603550406130241413020170d3234303130313030303030305a18"
       "0f33303234303130313030303030305a305f311e301c06035504030c15576562417574686e20746573742076656"
       "3746f7273310c300a060355040a0c0357334331223020060355040b0c1941757468656e74696361746f72204174"
       "746573746174696f6e310b30090603550406130241413059301306072a8648ce3d020106082a8648ce3d0301070"
       "3420004a91ba4389409dd38a428141940ca8feb1ac0d7b4350558104a3777a49322f3798440f378b3398ab2d3bb"
       "7bf91322c92eb23556f59ad0a836fec4c7663b0e4dc3a360305e300c0603551d130101ff04023000300e0603551"
       "d0f0101ff040403020780301d0603551d0e04160414a589ba72d060842ab11f74fb246bdedab16f9b9b301f0603"
       "551d2304183016801445aff715b0dd786741fee996ebc16547a3931b1e300a06082a8648ce3d040302034700304"
       "402201726b9d85ecd8a5ed51163722ca3a20886fd9b242a0aa0453d442116075defd502207ef471e530ac87961a"
       "88a7f0d0c17b091ffc6b9238d30f79f635b417be5910e768617574684461746158a4bfabc37432958b063360d3a"
       "d6461c9c4735ae7f8edd46592a5e0f01452b2e4b5450000000036ed7bea2357cefa8c4ec7e134f3312d00208d43"
       "dfe2d1dd1f8d8fbd1ce6cc48908c70cc185b6ba1a4dfa951f08e1157ab61a5010203262001215820d929edcf662"
       "7c74f7ba4cba265ed884d27110056b5c6dee6e3fcd13d1c6356322258203c489c0daaf3d8bac3230df46fe4ad90"
       "21bb0511134fee98653f4fe12de320d1",
       "75c416ad06a84859f788a637e150a6bc890e23f0e0821f72144d1ae6630fdf9e",
       "7b2274797065223a22776562617574686e2e676574222c226368616c6c656e6765223a22646351577251616f534"
       "66e33694b59333456436d76496b4f495f44676768397946453061356d4d50333534222c226f726967696e223a22"
       "68747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226578747"
       "26144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974682061"
       "64646974696f6e616c206669656c647320696e20746865206675747572652c207375636820617320746869733a2"
       "0526a36673058584e3249626674473941366c4f7558673d3d227d",
       "bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b50100000000",
       "304402205369085b0365b5178f509d9e3d5ef9ff85bc835865c5e4b834887944b339bb7f02206bba3a999c082ce"
       "27cea5638ffb264b97282bf22abad96241e51c42421f6383b",
       "packed", "basic"},
      {"long credential id", kLongCredentialId,
       "3a761a4e1674ad6c4305869435c0eee9c286172c229bb91b48b4ada140c08634",
       "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a224f6e596154685"
       "a3072577844425961554e63447536634b47467977696d376b62534c53746f554441686a51222c226f726967696e"
       "223a2268747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73652c226"
       "57874726144617461223a22636c69656e74446174614a534f4e206d617920626520657874656e64656420776974"
       "68206164646974696f6e616c206669656c647320696e20746865206675747572652c20737563682061732074686"
       "9733a20377833727057334f53505a307045664d396a75566d513d3d227d",
       "a363666d74646e6f6e656761747453746d74a0686175746844617461590483bfabc37432958b063360d3ad6461c"
       "9c4735ae7f8edd46592a5e0f01452b2e4b54d000000006fd2149bb5f1597fe549b138794bde6103ff" +
           kLongCredentialId +
           "a50102032620012158208570e2a2eebbc3fc33faae35cae0509fea002faf2a66719104bdd1e716b3d604225"
           "82097946b3b71e5bfb919acfbc7cc35c0900f7160011982360f07a787ab610c96ba",
       "5bae46281f432f1ac4969c16e55f67d899edccd524caa23cdddf7fc973b649c1",
       "7b2274797065223a22776562617574686e2e676574222c226368616c6c656e6765223a22573635474b4239444c7"
       "872456c7077573556396e324a6e747a4e556b797149383364395f79584f32536345222c226f726967696e223a22"
       "68747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a66616c73657d",
       "bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b51900000000",
       "30460221009de28bde7345f6d3e95f5f7ef18a7a1da2c5f07e26c0f28364c62d4b460e6556022100d218112c00f"
       "b8bbbd7e9d99d7efb85ca7ed06af4fdd16c5a917199688393f064",
       "none", "none"},
  };
}

// Kept apart from w3cVectors() because its registration has to fail, whereas the rows there must
// succeed and then sign in. The four empty strings are the login half, which has no use without a
// registered credential. The format and type are present to complete the structure and are not
// compared.
const W3cVector kCrossOrigin = {
    "crossOrigin true",
    "711e35dc96fcdc0323683caea542985134c2014a80d1ec92fdb94b58e9cf25d9",
    "883f4f6014f19c09d87aa38123be48d090282eed5c5f4a780d7bb83e678b8977",
    "7b2274797065223a22776562617574686e2e637265617465222c226368616c6c656e6765223a226944395059425478"
    "6e416e5965714f4249373549304a416f4c7531635830703444587534506d654c695863222c226f726967696e223a22"
    "68747470733a2f2f6578616d706c652e6f7267222c2263726f73734f726967696e223a747275657d",
    "a363666d74646e6f6e656761747453746d74a068617574684461746158a4bfabc37432958b063360d3ad6461c9c473"
    "5ae7f8edd46592a5e0f01452b2e4b54d0000000096c940e769bd9f1237c119f144fa61a40020711e35dc96fcdc0323"
    "683caea542985134c2014a80d1ec92fdb94b58e9cf25d9a5010203262001215820b804e0b6f775fc28d69bc27faa5d"
    "28ab01f2f0f2946cbc24bcc44dfb12a73d422258208f9808760f5de0ea8778f33b9df119da4466f642d1d0a16e1ee1"
    "61fe15dbf152",
    "",
    "",
    "",
    "",
    "none",
    "none"};

// Takes each vector through a full cycle: register, check the resulting credential, sign in with
// it, then repeat the login against the wrong challenge. The credential from the first step is the
// one used for the login, so the public key has to survive extraction and storage as well as pass
// the registration checks.
TEST(W3cVectors, RegisterAndSignIn) {
  // The dereference relies on create() accepting these settings. One relying party serves all the
  // rows, as they share the RP id and origin.
  auto rp = *wa::RelyingParty::create({"example.org", "Example", {"https://example.org"}});
  for (const auto& v : w3cVectors()) {
    SCOPED_TRACE(v.name);
    std::string id = fromHex(v.credentialId);
    // The published challenge is hex, while the client data carries the same bytes as base64url.
    // Decoding to bytes and encoding again gives the form the session compares; 32 bytes, for
    // example, become 43 characters without padding.
    auto state = registrationState(b64url(fromHex(v.regChallenge)), "example.org");
    auto cred = finishRegistration(rp, state,
                                   registrationJSON(b64url(id), b64url(fromHex(v.regClientData)),
                                                    b64url(fromHex(v.attestationObject))));
    // ASSERT rather than EXPECT, because the following lines dereference cred. It leaves the whole
    // test, so rows after a failing one are not run.
    ASSERT_TRUE(cred) << cred.error().text();
    EXPECT_EQ(cred->id, id);
    EXPECT_EQ(cred->attestationFormat, v.fmt);
    EXPECT_EQ(cred->attestationType, v.attestationType);
    // Unsigned to match the counter's type. A zero count is what the clone check after the login
    // builds on.
    EXPECT_EQ(cred->signCount, 0u);

    // Uses the login challenge, which differs from the registration one. The id is passed as raw
    // bytes, the same value that cred->id was just compared with.
    auto login = loginState(b64url(fromHex(v.authChallenge)), "example.org", id);
    auto json = assertionJSON(b64url(id), b64url(fromHex(v.authClientData)),
                              b64url(fromHex(v.authenticatorData)), b64url(fromHex(v.signature)));
    // *cred plays the part of the database record: its public key verifies the signature and its
    // counter is the one the response is compared with.
    auto signedIn = finishLogin(rp, login, *cred, json);
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    // A counter that does not grow normally hints at a copied key. Web Authentication exempts the
    // case where the stored and received values are both 0, since such an authenticator keeps no
    // counter, so no warning may appear.
    EXPECT_FALSE(signedIn->cloneWarning);  // both counters zero

    // The same assertion against another challenge must fail.
    auto replay = loginState(b64url(fromHex(v.regChallenge)), "example.org", id);
    // The JSON is the very text accepted a few lines earlier, and the credential, RP id and
    // allowed id are the same too. The session's challenge is the sole difference, so a success
    // here would mean that the challenge is not compared.
    EXPECT_FALSE(finishLogin(rp, replay, *cred, json));
  }
}

// Checks two things about the longest id: that the lengths still add up when a two-byte length
// field is nearly at its permitted maximum, and that the flag bits come out correctly from both
// the registration and the login response. The size checks come first, so a damaged vector is not
// mistaken for a parser error.
TEST(W3cVectors, LongCredentialIdKeepsItsFlags) {
  auto rp = *wa::RelyingParty::create({"example.org", "Example", {"https://example.org"}});
  // Index 3 is the row named "long credential id".
  auto v = w3cVectors()[3];
  std::string id = fromHex(v.credentialId);
  // Guards the constant itself: a lost or doubled digit in the long literal would change the size.
  ASSERT_EQ(id.size(), 1023u);
  // 0x483 is 1155, the length of the authenticator data: 37 fixed bytes, 16 of AAGUID, 2 of id
  // length, 1023 of id and 77 of P-256 COSE key. The other 31 are the CBOR around it: 1 for the
  // map head, 4 for "fmt", 5 for "none", 8 for "attStmt", 1 for the empty statement, 9 for
  // "authData" and 3 for the byte string head.
  ASSERT_EQ(fromHex(v.attestationObject).size(), 0x483u + 31);
  auto cred =
      finishRegistration(rp, registrationState(b64url(fromHex(v.regChallenge)), "example.org"),
                         registrationJSON(b64url(id), b64url(fromHex(v.regClientData)),
                                          b64url(fromHex(v.attestationObject))));
  ASSERT_TRUE(cred) << cred.error().text();
  // Eligibility (bit 0x08) says that the credential may be backed up, and state (bit 0x10) that it
  // currently is. Here the first is set without the second, so a parser that mixed up the bits
  // would fail one of the two checks.
  EXPECT_TRUE(cred->flags.backupEligible);
  EXPECT_FALSE(cred->flags.backupState);
  auto signedIn = finishLogin(
      rp, loginState(b64url(fromHex(v.authChallenge)), "example.org", id), *cred,
      assertionJSON(b64url(id), b64url(fromHex(v.authClientData)),
                    b64url(fromHex(v.authenticatorData)), b64url(fromHex(v.signature))));
  ASSERT_TRUE(signedIn) << signedIn.error().text();
  // Eligibility is fixed when a credential is created, so it must be the same as at registration.
  // The state may change, and in this vector it does: false when registered, true after the login.
  // The returned credential must therefore report the flags of the new response rather than copy
  // the stored ones.
  EXPECT_TRUE(signedIn->flags.backupEligible);
  EXPECT_TRUE(signedIn->flags.backupState);
  // Missing user verification does not make the login fail with these settings; it is reported in
  // the flags for the caller to judge.
  EXPECT_FALSE(signedIn->flags.userVerified);
}

// The challenge, RP id and origin all match the session and the relying party, so the response
// would be acceptable but for the client data reporting that it was made in a cross-origin frame.
// The test makes sure that this alone leads to a refusal.
TEST(W3cVectors, CrossOriginRegistrationIsRefused) {
  auto rp = *wa::RelyingParty::create({"example.org", "Example", {"https://example.org"}});
  const W3cVector& v = kCrossOrigin;
  std::string id = fromHex(v.credentialId);
  auto result =
      finishRegistration(rp, registrationState(b64url(fromHex(v.regChallenge)), "example.org"),
                         registrationJSON(b64url(id), b64url(fromHex(v.regClientData)),
                                          b64url(fromHex(v.attestationObject))));
  // Must stop the test on an unexpected success, because error() may be read only when there is no
  // value.
  ASSERT_FALSE(result);
  // Expects a refusal by the ceremony checks. A parse failure would mean that the vector never
  // reached them.
  EXPECT_EQ(name(classify(result.error())), name(Outcome::Refused));
  // The outcome on its own would fit other refusals too, such as a wrong origin. Looking for the
  // phrase in the message ties the result to the intended reason, so rewording that message in the
  // library means changing this line as well.
  EXPECT_NE(result.error().text().find("cross-origin"), std::string::npos) << result.error().text();
}

// ----- py_webauthn -----

constexpr const char* kPyOrigin = "http://localhost:5000";

// A registration without an attestation statement. There is no signature to verify, so the test
// concentrates on what is taken out of the authenticator data: the AAGUID, the public key, the
// counter and a flag.
TEST(PyWebauthnVectors, NoneAttestation) {
  auto rp = *wa::RelyingParty::create({"localhost", "Example", {kPyOrigin}});
  std::string id =
      "9y1xA8Tmg1FEmT-c7_fvWZ_uoTuoih3OvR45_oAK-cwHWhAbXrl2q62iLVTjiyEZ7O7n-CROOY494k7Q3xrs_w";
  // These values are published in base64url, so they go in as they are. Passing the challenge
  // through b64url() would encode it a second time, and it would no longer equal the text inside
  // the client data.
  auto cred = finishRegistration(
      rp,
      registrationState(
          "TwN7n4WTyGKLc4ZY-qGsFqKnHM4nglqsyV0ICJlN2TO9XiRyFtrkaDwUvsql-gkLJXP6fnF1MlrZ53Mm4R7Cvw",
          "localhost"),
      registrationJSON(
          id,
          "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiVHdON240V1R5R0tMYzRaWS1xR3NGcUtuSE00"
          "bmdscXN5VjBJQ0psTjJUTzlYaVJ5RnRya2FEd1V2c3FsLWdrTEpYUDZmbkYxTWxyWjUzTW00UjdDdnciLCJvcmln"
          "aW4iOiJodHRwOi8vbG9jYWxob3N0OjUwMDAiLCJjcm9zc09yaWdpbiI6ZmFsc2V9",
          "o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YVjESZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2NFAAAA"
          "FwAAAAAAAAAAAAAAAAAAAAAAQPctcQPE5oNRRJk_nO_371mf7qE7qIodzr0eOf6ACvnMB1oQG165dqutoi1U44sh"
          "Gezu5_gkTjmOPeJO0N8a7P-lAQIDJiABIVggSFbUJF-42Ug3pdM8rDRFu_N5oiVEysPDB6n66r_7dZAiWCDUVnB3"
          "9FlGypL-qAoIO9xWHtJygo2jfDmHl-_eKFRLDA"));
  ASSERT_TRUE(cred) << cred.error().text();
  EXPECT_EQ(cred->attestationFormat, "none");
  // Sixteen zero bytes are the AAGUID of an authenticator that does not disclose its model. The
  // counted constructor is needed because a literal would end at its first zero byte.
  EXPECT_EQ(cred->aaguid, std::string(16, '\0'));
  // publicKey holds the COSE encoding, not just the coordinates. Comparing the complete text shows
  // that the key was cut out at the right place, with neither missing nor extra bytes at its end.
  EXPECT_EQ(b64url(cred->publicKey),
            "pQECAyYgASFYIEhW1CRfuNlIN6XTPKw0RbvzeaIlRMrDwwep-uq_-3WQIlgg1FZwd_RZRsqS_qgKCDvcVh7Sco"
            "KNo3w5h5fv3ihUSww");
  // A value other than zero shows that the counter is really read from its four bytes and not left
  // at its default.
  EXPECT_EQ(cred->signCount, 23u);
  EXPECT_FALSE(cred->flags.backupEligible);
}

// Registers with a packed statement that brings its own certificate. The signature over the
// authenticator data and client data hash is made by the certificate's key, not by the new
// credential's key, so this takes a different path from self attestation even though both name the
// format "packed".
TEST(PyWebauthnVectors, PackedWithCertificate) {
  auto rp = *wa::RelyingParty::create({"localhost", "Example", {kPyOrigin}});
  auto cred = finishRegistration(
      rp,
      registrationState(
          "8LBCiOY3q1cBZHFAWtS4AZZChzGphy67lK7I70zKi4yC7pgrQ2Pch7nAjLk1wq9greshIAsW2AjibhXjjI0TmQ",
          "localhost"),
      registrationJSON(
          "syGQPDZRUYdb4m3rdWeyPaIMYlbmydGp1TP_33vE_lqJ3PHNyTd0iKsnKr5WjnCcBzcesZrDEfB_RBLFzU3k4w",
          "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiOExCQ2lPWTNxMWNCWkhGQVd0UzRBWlpDaHpH"
          "cGh5NjdsSzdJNzB6S2k0eUM3cGdyUTJQY2g3bkFqTGsxd3E5Z3Jlc2hJQXNXMkFqaWJoWGpqSTBUbVEiLCJvcmln"
          "aW4iOiJodHRwOi8vbG9jYWxob3N0OjUwMDAiLCJjcm9zc09yaWdpbiI6ZmFsc2V9",
          "o2NmbXRmcGFja2VkZ2F0dFN0bXSjY2FsZyZjc2lnWEcwRQIhAOfrFlQpbavT6dJeTDJSCDzYSYPjBDHli2-syT2c"
          "1IiKAiAx5gQ2z5cHjdQX-jEHTb7JcjfQoVSW8fXszF5ihSgeOGN4NWOBWQLBMIICvTCCAaWgAwIBAgIEKudiYzAN"
          "BgkqhkiG9w0BAQsFADAuMSwwKgYDVQQDEyNZdWJpY28gVTJGIFJvb3QgQ0EgU2VyaWFsIDQ1NzIwMDYzMTAgFw0x"
          "NDA4MDEwMDAwMDBaGA8yMDUwMDkwNDAwMDAwMFowbjELMAkGA1UEBhMCU0UxEjAQBgNVBAoMCVl1YmljbyBBQjEi"
          "MCAGA1UECwwZQXV0aGVudGljYXRvciBBdHRlc3RhdGlvbjEnMCUGA1UEAwweWXViaWNvIFUyRiBFRSBTZXJpYWwg"
          "NzE5ODA3MDc1MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKgOGXmBD2Z4R_xCqJVRXhL8Jr45rHjsyFykhb1US"
          "GozZENOZ3cdovf5Ke8fj2rxi5tJGn_VnW4_6iQzKdIaeP6NsMGowIgYJKwYBBAGCxAoCBBUxLjMuNi4xLjQuMS40"
          "MTQ4Mi4xLjEwEwYLKwYBBAGC5RwCAQEEBAMCBDAwIQYLKwYBBAGC5RwBAQQEEgQQbUS6m_bsLkm5MAyP6SDLczAM"
          "BgNVHRMBAf8EAjAAMA0GCSqGSIb3DQEBCwUAA4IBAQByV9A83MPhFWmEkNb4DvlbUwcjc9nmRzJjKxHc3HeK7GvV"
          "km0H4XucVDB4jeMvTke0WHb_jFUiApvpOHh5VyMx5ydwFoKKcRs5x0_WwSWL0eTZ5WbVcHkDR9pSNcA_D_5AsUKO"
          "BcbpF5nkdVRxaQHuuIuwV4k1iK2IqtMNcU8vL6w21U261xCcWwJ6sMq4zzVO8QCKCQhsoIaWrwz828GDmPzfAjFs"
          "JiLJXuYivdHACkeJ5KHMt0mjVLpfJ2BCML7_rgbmvwL7wBW80VHfNdcKmKjkLcpEiPzwcQQhiN_qHV90t-p4iyr5"
          "xRSpurlP5zic2hlRkLKxMH2_kRjhqSn4aGF1dGhEYXRhWMRJlg3liA6MaHQ0Fw9kdmBbj-SuuaKGMseZXPO6gx2X"
          "Y0UAAAA0bUS6m_bsLkm5MAyP6SDLcwBAsyGQPDZRUYdb4m3rdWeyPaIMYlbmydGp1TP_33vE_lqJ3PHNyTd0iKsn"
          "Kr5WjnCcBzcesZrDEfB_RBLFzU3k46UBAgMmIAEhWCBAX_i3O3DvBnkGq_uLNk_PeAX5WwO_MIxBp0mhX6Lw7yJY"
          "IOW-1-Fch829McWvRUYAHTWZTx5IycKSGECL1UzUaK_8"));
  ASSERT_TRUE(cred) << cred.error().text();
  EXPECT_EQ(cred->attestationFormat, "packed");
  // "basic" means that the statement came with a certificate; without one the same format would
  // give "self". Checking both strings is what tells the two kinds of packed attestation apart.
  EXPECT_EQ(cred->attestationType, "basic");
  // The counter starts at 52 rather than 0, so a later login has to exceed 52 to avoid a clone
  // warning.
  EXPECT_EQ(cred->signCount, 52u);
}

// One login with everything needed to replay it without a registration, including the public key
// and the counter that the relying party is assumed to have stored.
struct PyAssertion {
  const char* name;
  // All of these are base64url text. userHandle is empty when the response carries none, and
  // publicKey is the encoded COSE key.
  std::string id, clientData, authData, signature, userHandle, challenge, publicKey;
  // storedCount is the state before the login and newCount the value expected afterwards. A row
  // with ok set to false never reaches the comparison, so its newCount is a filler.
  std::uint32_t storedCount, newCount;
  bool ok;
};

// Checks the login path for three kinds of keys and for a signature that does not belong to the
// stored key. No registration is run: the stored credential is filled in by hand from the
// published public key, so a fault in the registration code cannot hide or cause a failure here.
TEST(PyWebauthnVectors, Assertions) {
  auto rp = *wa::RelyingParty::create({"localhost", "Example", {kPyOrigin}});
  // Shared by two rows. It is the right key for "RSA" and deliberately the wrong one for
  // "signature by another key", where the refusal has to come from the signature check.
  std::string rsaKey =
      "pAEDAzkBACBZAQDfV20epzvQP-HtcdDpX-cGzdOxy73WQEvsU7Dnr9UWJophEfpngouvgnRLXaEUn_d8HGkp_HIx8r"
      "rpkx4BVs6X_B6ZjhLlezjIdJbLbVeb92BaEsmNn1HW2N9Xj2QM8cH-yx28_vCjf82ahQ9gyAr552Bn96G22n8jqF"
      "RQKdVpO-f-bvpvaP3IQ9F5LCX7CUaxptgbog1SFO6FI6ob5SlVVB00lVXsaYg8cIDZxCkkENkGiFPgwEaZ7995SC"
      "biyCpUJbMqToLMgojPkAhWeyktu7TlK6UBWdJMHc3FPAIs0lH_2_2hKS-mGI1uZAFVAfW1X-mzKL0czUm2P1UlUo"
      "x7IUMBAAE";
  // The counters rise in each row that must succeed: 77 to 78, 0 to 1 and 3 to 7. The first is an
  // ordinary step, the second starts from a new credential, and the third shows that a jump of
  // more than one is fine, since a login has only to exceed the stored value. "RSA" is the one row
  // with a user handle.
  std::vector<PyAssertion> cases = {
      {"EC2",
       "EDx9FfAbp4obx6oll2oC4-CZuDidRVV4gZhxC529ytlnqHyqCStDUwfNdm1SNHAe3X5KvueWQdAX3x9R1a2b9Q",
       "eyJjaGFsbGVuZ2UiOiJ4aTMwR1BHQUZZUnhWRHBZMXNNMTBEYUx6VlFHNjZudi1fN1JVYXpIMHZJMll2RzhMWWdE"
       "RW52TjVmWlpOVnV2RUR1TWk5dGUzVkxxYjQyTjBma0xHQSIsImNsaWVudEV4dGVuc2lvbnMiOnt9LCJoYXNoQWxn"
       "b3JpdGhtIjoiU0hBLTI1NiIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6NTAwMCIsInR5cGUiOiJ3ZWJhdXRo"
       "bi5nZXQifQ",
       "SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MBAAAATg",
       "MEUCIGisVZOBapCWbnJJvjelIzwpixxIwkjCCb5aCHafQu68AiEA88v-2pJNNApPFwAKFiNuf82-"
       "2hBxYW5kGwVweeoxCwo",
       "", "xi30GPGAFYRxVDpY1sM10DaLzVQG66nv-_7RUazH0vI2YvG8LYgDEnvN5fZZNVuvEDuMi9te3VLqb42N0fkLGA",
       "pQECAyYgASFYIIeDTe-gN8A-zQclHoRnGFWN8ehM1b7yAsa8I8KIvmplIlgg4nFGT5px8o6gpPZZhO01wdy9crDSA_"
       "Ngtkx0vGpvPHI",
       77, 78, true},
      {"RSA", "ZoIKP1JQvKdrYj1bTUPJ2eTUsbLeFkv-X5xJQNr4k6s",
       "eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiaVBtQWkxUHAxWEw2b0FncTNQV1p0WlBuWmExekZV"
       "RG9HYmFRMF9LdlZHMWxGMnMzUnRfM280dVN6Y2N5MHRtY1RJcFRUVDRCVTFULUk0bWFhdm5kalEiLCJvcmlnaW4i"
       "OiJodHRwOi8vbG9jYWxob3N0OjUwMDAiLCJjcm9zc09yaWdpbiI6ZmFsc2V9",
       "SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAAQ",
       "iOHKX3erU5_OYP_r_9HLZ-CexCE4bQRrxM8WmuoKTDdhAnZSeTP0sjECjvjfeS8MJzN1ArmvV0H0C3yy_FdRFfcp"
       "UPZzdZ7bBcmPh1XPdxRwY747OrIzcTLTFQUPdn1U-izCZtP_78VGw9pCpdMsv4CUzZdJbEcRtQuRS03qUjqDaovo"
       "JhOqEBmxJn9Wu8tBi_Qx7A33RbYjlfyLm_EDqimzDZhyietyop6XUcpKarKqVH0M6mMrM5zTjp8xf3W7odFCadXE"
       "Jg-ERZqFM0-9Uup6kJNLbr6C5J4NDYmSm3HCSA6lp2iEiMPKU8Ii7QZ61kybXLxsX4w4Dm3fOLjmDw",
       "T1RWa1l6VXdPRFV0WW1NNVlTMDBOVEkxTFRnd056Z3RabVZpWVdZNFpEVm1ZMk5p",
       "iPmAi1Pp1XL6oAgq3PWZtZPnZa1zFUDoGbaQ0_KvVG1lF2s3Rt_3o4uSzccy0tmcTIpTTT4BU1T-I4maavndjQ",
       rsaKey, 0, 1, true},
      {"Ed25519",
       "fq9Nj0nS24B5y6Pkw_h3-9GEAEA3-0LBPxE2zvTdLjDqtSeCSNYFe9VMRueSpAZxT3YDc6L1lWXdQNwI-sVNYrefE"
       "cRR1Nsb_0jpHE955WEtFud2xxZg3MvoLMxHLet63i5tajd1fHtP7I-00D6cehM8ZWlLp2T3s9lfZgVIFcA",
       "eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiZVo0ZWVBM080ank1Rkl6cURhU0o2SkROR3UwYkJj"
       "NXpJMURqUV9rTHNvMVdOcWtHNms1bUNZZjFkdFFoVlVpQldaV2xaa3pSNU1GZWVXQ3BKUlVOWHciLCJvcmlnaW4i"
       "OiJodHRwOi8vbG9jYWxob3N0OjUwMDAiLCJjcm9zc09yaWdpbiI6ZmFsc2V9",
       "SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MBAAAABw",
       "RRWV8mYDRvK7YdQgdtZD4pJ2dh1D_IWZ_D6jsZo6FHJBoenbj0CVT5nA20vUzlRhN4R6dOEUHmUwP1F8eRBhBg", "",
       "eZ4eeA3O4jy5FIzqDaSJ6JDNGu0bBc5zI1DjQ_kLso1WNqkG6k5mCYf1dtQhVUiBWZWlZkzR5MFeeWCpJRUNXw",
       "pAEBAycgBiFYIMz6_SUFLiDid2Yhlq0YboyJ-CDrIrNpkPUGmJp4D3Dp", 3, 7, true},
      {"signature by another key",
       "FviUBZA3FGMxEm3A1K2T8MhuEBLp4qQsV9ScAKYrpdw2kbGnqx24tF4ev6PEHEYC3g8z6HMJh7dYHe3Uuq7_8Q",
       "eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoienNmaU1aajE2VFVWQ3JUNXREUllYZFlsVXJKcDd6"
       "bl9VTmQ1Tm1Cb2NQYzRJMmRLWmJlRVdwd0JBd0E0czZvSGtWWDZfbHlfamdwNzQzZHlpV0hZWXciLCJvcmlnaW4i"
       "OiJodHRwOi8vbG9jYWxob3N0OjUwMDAiLCJjcm9zc09yaWdpbiI6ZmFsc2V9",
       "SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAJA",
       "MEQCIBX9B1LaLaQ0LYJsRv7cOyMS-"
       "Do1rJfFJoF9oO1tHMA4AiBRKdNneMKPlN53i8uoTZ5y9Gj4ORZySmiercS38655_g",
       "", "zsfiMZj16TUVCrT5tDRYXdYlUrJp7zn_UNd5NmBocPc4I2dKZbeEWpwBAwA4s6oHkVX6_ly_jgp743dyiWHYYw",
       rsaKey, 35, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session and the stored credential hold raw id bytes, whereas the response repeats the
    // encoded text, so both forms are needed below.
    std::string id = *wa::encoding::base64UrlDecode(c.id);
    // A handle sent by the authenticator names the account, so the user id has to be its decoded
    // value for the two to match. Without a handle there is nothing to compare, and any name will
    // do. finishLogin copies the id from the session into the user, so setting it once in
    // loginState covers both.
    std::string userId =
        c.userHandle.empty() ? "py-user" : *wa::encoding::base64UrlDecode(c.userHandle);
    // Sets just the three members that come from the vector: the id to find the credential, the
    // key to verify the signature and the counter to detect clones. The others keep their
    // defaults, so a new member that the login depends on would have to be filled in here too.
    wa::Credential stored;
    stored.id = id;
    stored.publicKey = *wa::encoding::base64UrlDecode(c.publicKey);
    stored.signCount = c.storedCount;
    auto result =
        finishLogin(rp, loginState(c.challenge, "localhost", id, userId), stored,
                    assertionJSON(c.id, c.clientData, c.authData, c.signature, c.userHandle));
    // Checks that the wrong-key row is turned down as a refused ceremony and not as malformed
    // input, then moves on. The continue is needed because the lines after this block expect a
    // success.
    if (!c.ok) {
      ASSERT_FALSE(result);
      EXPECT_EQ(name(classify(result.error())), name(Outcome::Refused));
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    // The returned credential must carry the counter from the response, ready to be saved in place
    // of the old one.
    EXPECT_EQ(result->signCount, c.newCount);
    // Every row that gets here has a higher count than the stored one, so there is no sign of a
    // copied key.
    EXPECT_FALSE(result->cloneWarning);
  }
}

// ----- SimpleWebAuthn -----

struct SwaRegistration {
  // One registration with its own RP id and origin, unlike the tests above, where a single relying
  // party suits all the rows. The name appears in the trace when a row fails.
  const char* name;
  // The challenge is the base64url text expected in the client data. The origin is the complete
  // string the response was made for, port included where there is one, and has to match the
  // relying party's setting exactly.
  std::string rpId, origin, challenge, id, clientData, attestationObject;
  const char* fmt;
  // Distinguishes the kinds of attestation within a format: "basic" for a statement with a
  // certificate, "self" for one signed by the credential key, "none" for an empty statement.
  const char* type;
  std::string publicKey;  // expected, base64url; empty: not checked
  // The expected counter is unsigned and 32 bits wide, like the four bytes it is read from.
  std::uint32_t counter;
};

// Registers responses that vary in format, key type, origin and counter, and compares the stored
// result with the expected values. Nothing signs in here, so for the rows without an expected
// public key the key is checked no further than registration itself requires.
TEST(SimpleWebAuthnVectors, Registrations) {
  const std::string dev = "dev.dontneeda.pw";
  const std::string devOrigin = "https://dev.dontneeda.pw";
  // Two forms of challenge occur. Where b64url() wraps a text, that text is the raw challenge,
  // even if it looks encoded already, and the client data holds its encoding. Where a row has a
  // bare string, it is the encoded form. Adding or removing the wrapper in a row would make its
  // challenge comparison fail. One client data string keeps its trailing "=", so padded base64url
  // has to be accepted as well.
  std::vector<SwaRegistration> cases = {
      {"fido-u2f", dev, devOrigin, b64url("totallyUniqueValueEveryAttestation"),
       "VHzbxaYaJu2P8m1Y2iHn2gRNHrgK0iYbn9E978L3Qi7Q-chFeicIHwYCRophz5lth2nCgEVKcgWirxlgidgbUQ",
       "eyJjaGFsbGVuZ2UiOiJkRzkwWVd4c2VWVnVhWEYxWlZaaGJIVmxSWFpsY25sQmRIUmxjM1JoZEdsdmJnIiwiY2xp"
       "ZW50RXh0ZW5zaW9ucyI6e30sImhhc2hBbGdvcml0aG0iOiJTSEEtMjU2Iiwib3JpZ2luIjoiaHR0cHM6Ly9kZXYu"
       "ZG9udG5lZWRhLnB3IiwidHlwZSI6IndlYmF1dGhuLmNyZWF0ZSJ9",
       "o2NmbXRoZmlkby11MmZnYXR0U3RtdKJjc2lnWEcwRQIgRYUftNUmhT0VWTZmIgDmrOoP26Pcre-kL3DLnCrXbegC"
       "IQCOu_x5gqp-Rej76zeBuXlk8e7J-9WM_i-wZmCIbIgCGmN4NWOBWQLBMIICvTCCAaWgAwIBAgIEKudiYzANBgkq"
       "hkiG9w0BAQsFADAuMSwwKgYDVQQDEyNZdWJpY28gVTJGIFJvb3QgQ0EgU2VyaWFsIDQ1NzIwMDYzMTAgFw0xNDA4"
       "MDEwMDAwMDBaGA8yMDUwMDkwNDAwMDAwMFowbjELMAkGA1UEBhMCU0UxEjAQBgNVBAoMCVl1YmljbyBBQjEiMCAG"
       "A1UECwwZQXV0aGVudGljYXRvciBBdHRlc3RhdGlvbjEnMCUGA1UEAwweWXViaWNvIFUyRiBFRSBTZXJpYWwgNzE5"
       "ODA3MDc1MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKgOGXmBD2Z4R_xCqJVRXhL8Jr45rHjsyFykhb1USGozZ"
       "ENOZ3cdovf5Ke8fj2rxi5tJGn_VnW4_6iQzKdIaeP6NsMGowIgYJKwYBBAGCxAoCBBUxLjMuNi4xLjQuMS40MTQ4"
       "Mi4xLjEwEwYLKwYBBAGC5RwCAQEEBAMCBDAwIQYLKwYBBAGC5RwBAQQEEgQQbUS6m_bsLkm5MAyP6SDLczAMBgNV"
       "HRMBAf8EAjAAMA0GCSqGSIb3DQEBCwUAA4IBAQByV9A83MPhFWmEkNb4DvlbUwcjc9nmRzJjKxHc3HeK7GvVkm0H"
       "4XucVDB4jeMvTke0WHb_jFUiApvpOHh5VyMx5ydwFoKKcRs5x0_WwSWL0eTZ5WbVcHkDR9pSNcA_D_5AsUKOBcbp"
       "F5nkdVRxaQHuuIuwV4k1iK2IqtMNcU8vL6w21U261xCcWwJ6sMq4zzVO8QCKCQhsoIaWrwz828GDmPzfAjFsJiLJ"
       "XuYivdHACkeJ5KHMt0mjVLpfJ2BCML7_rgbmvwL7wBW80VHfNdcKmKjkLcpEiPzwcQQhiN_qHV90t-p4iyr5xRSp"
       "urlP5zic2hlRkLKxMH2_kRjhqSn4aGF1dGhEYXRhWMQ93EcQ6cCIsinbqJ1WMiC7Ofcimv9GWwplaxr7mor4oEEA"
       "AAAAAAAAAAAAAAAAAAAAAAAAAABAVHzbxaYaJu2P8m1Y2iHn2gRNHrgK0iYbn9E978L3Qi7Q-chFeicIHwYCRoph"
       "z5lth2nCgEVKcgWirxlgidgbUaUBAgMmIAEhWCDIkcsOaVKDIQYwq3EDQ-pST2kRwNH_l1nCgW-WcFpNXiJYIBSb"
       "ummp-KO3qZeqmvZ_U_uirCDL2RNj3E5y4_KzefIr",
       "fido-u2f", "basic",
       "pQECAyYgASFYIMiRyw5pUoMhBjCrcQND6lJPaRHA0f-XWcKBb5ZwWk1eIlggFJu6aan4o7epl6qa9n9T-"
       "6KsIMvZE2PcTnLj8rN58is",
       0},
      // The original test gives this response the placeholder id "aaa"; the credential id the
      // authenticator data carries is used instead, since ids must match.
      {"packed with x5c", dev, devOrigin, b64url("totallyUniqueValueEveryTime"),
       "4rrvMciHCkdLQ2HghazIp1sMc8TmV8W8RgoX-x8tqV_1AmlqWACqUK8mBGLandr-htduQKPzgb2yWxOFV56Tlg",
       "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiZEc5MFlXeHNlVlZ1YVhG"
       "MVpWWmhiSFZsUlhabGNubFVhVzFsIiwib3JpZ2luIjoiaHR0cHM6Ly9kZXYuZG9udG5lZWRhLnB3In0=",
       "o2NmbXRmcGFja2VkZ2F0dFN0bXSjY2FsZyZjc2lnWEcwRQIhAIMt_hGMtdgpIVIwMOeKK"
       "w0IkUUFkXSY8arKh3Q0c5QQAiB9Sv9JavAEmppeH_"
       "XkZjB7TFM3jfxsgl97iIkvuJOUImN4NWOBWQLBMIICvTCCAaWgA"
       "wIBAgIEKudiYzANBgkqhkiG9w0BAQsFADAuMSwwKgYDVQQDEyNZdWJpY28gVTJGIFJvb3QgQ0EgU2VyaWFsIDQ1NzIw"
       "M"
       "DYzMTAgFw0xNDA4MDEwMDAwMDBaGA8yMDUwMDkwNDAwMDAwMFowbjELMAkGA1UEBhMCU0UxEjAQBgNVBAoMCVl1Ymlj"
       "b"
       "yBBQjEiMCAGA1UECwwZQXV0aGVudGljYXRvciBBdHRlc3RhdGlvbjEnMCUGA1UEAwweWXViaWNvIFUyRiBFRSBTZXJp"
       "Y"
       "WwgNzE5ODA3MDc1MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKgOGXmBD2Z4R_"
       "xCqJVRXhL8Jr45rHjsyFykhb1USG"
       "ozZENOZ3cdovf5Ke8fj2rxi5tJGn_VnW4_"
       "6iQzKdIaeP6NsMGowIgYJKwYBBAGCxAoCBBUxLjMuNi4xLjQuMS40MTQ4M"
       "i4xLjEwEwYLKwYBBAGC5RwCAQEEBAMCBDAwIQYLKwYBBAGC5RwBAQQEEgQQbUS6m_"
       "bsLkm5MAyP6SDLczAMBgNVHRMBA"
       "f8EAjAAMA0GCSqGSIb3DQEBCwUAA4IBAQByV9A83MPhFWmEkNb4DvlbUwcjc9nmRzJjKxHc3HeK7GvVkm0H4XucVDB4"
       "j"
       "eMvTke0WHb_jFUiApvpOHh5VyMx5ydwFoKKcRs5x0_WwSWL0eTZ5WbVcHkDR9pSNcA_D_"
       "5AsUKOBcbpF5nkdVRxaQHuu"
       "IuwV4k1iK2IqtMNcU8vL6w21U261xCcWwJ6sMq4zzVO8QCKCQhsoIaWrwz828GDmPzfAjFsJiLJXuYivdHACkeJ5KHM"
       "t"
       "0mjVLpfJ2BCML7_rgbmvwL7wBW80VHfNdcKmKjkLcpEiPzwcQQhiN_qHV90t-p4iyr5xRSpurlP5zic2hlRkLKxMH2_"
       "k"
       "RjhqSn4aGF1dGhEYXRhWMQ93EcQ6cCIsinbqJ1WMiC7Ofcimv9GWwplaxr7mor4oEEAAAAcbUS6m_"
       "bsLkm5MAyP6SDLc"
       "wBA4rrvMciHCkdLQ2HghazIp1sMc8TmV8W8RgoX-x8tqV_1AmlqWACqUK8mBGLandr-"
       "htduQKPzgb2yWxOFV56TlqUBA"
       "gMmIAEhWCBsJbGAjckW-AA_XMk8OnB-VUvrs35ZpjtVJXRhnvXiGiJYIL2ncyg_"
       "KesCi44GH8UcZXYwjBkVdGMjNd6LF"
       "myiD6xf",
       "packed", "basic",
       "pQECAyYgASFYIGwlsYCNyRb4AD9cyTw6cH5VS-"
       "uzflmmO1UldGGe9eIaIlggvadzKD8p6wKLjgYfxRxldjCMGRV0YyM13osWbKIPrF8",
       28},
      {"packed self attestation", dev, devOrigin, b64url("s6PIbBnPPnrGNSBxNdtDrT7UrVYJK9HM"),
       "AYThY1csINY4JrbHyGmqTl1nL_F1zjAF3hSAIngz8kAcjugmAMNVvxZRwqpEH-bNHHAIv291OX5ko9eDf_"
       "5mu3UB2BvsScr2K-ppM4owOpGsqwg5tZglqqmxIm1Q",
       "eyJjaGFsbGVuZ2UiOiJjelpRU1dKQ2JsQlFibkpIVGxOQ2VFNWtkRVJ5VkRkVmNsWlpT"
       "a3M1U0UwIiwib3JpZ2luIjoiaHR0cHM6Ly9kZXYuZG9udG5lZWRhLnB3IiwidHlwZSI6IndlYmF1dGhuLmNyZWF0"
       "ZSJ9",
       "o2NmbXRmcGFja2VkZ2F0dFN0bXSiY2FsZyZjc2lnWEcwRQIhANvrPZMUFrl_rvlgR"
       "qz6lCPlF6B4y885FYUCCrhrzAYXAiAb4dQKXbP3IimsTTadkwXQlrRVdxzlbmPXt847-Oh6r2hhdXRoRGF0YVjhP"
       "dxHEOnAiLIp26idVjIguzn3Ipr_RlsKZWsa-5qK-KBFXsOO-a3OAAI1vMYKZIsLJfHwVQMAXQGE4WNXLCDWOCa2x"
       "8hpqk5dZy_xdc4wBd4UgCJ4M_JAHI7oJgDDVb8WUcKqRB_mzRxwCL9vdTl-ZKPXg3_-Zrt1Adgb7EnK9ivqaTOKM"
       "DqRrKsIObWYJaqpsSJtUKUBAgMmIAEhWCBKMVVaivqCBpqqAxMjuCo5jMeUdh3jDOC0EF4fLBNNTyJYILc7rqDDe"
       "X1pwCLrl3ZX7IThrtZNwKQVLQyfHiorqP-n",
       "packed", "self",
       "pQECAyYgASFYIEoxVVqK-"
       "oIGmqoDEyO4KjmMx5R2HeMM4LQQXh8sE01PIlggtzuuoMN5fWnAIuuXdlfshOGu1k3ApBUtDJ8eKiuo_6c",
       1589874425},
      {"none", dev, devOrigin, b64url("hEccPWuziP00H0p5gxh2_u5_PC4NeYgd"),
       "AdKXJEch1aV5Wo7bj7qLHskVY4OoNaj9qu8TPdJ7kSAgUeRxWNngXlcNIGt4gexZGKVGcqZpqqWordXb_he1izY",
       "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiYUVWalkxQlhkWHBw"
       "VURBd1NEQndOV2Q0YURKZmRUVmZVRU0wVG1WWloyUSIsIm9yaWdpbiI6Imh0dHBzOlwvXC9kZXYuZG9udG5lZWRh"
       "LnB3IiwiYW5kcm9pZFBhY2thZ2VOYW1lIjoib3JnLm1vemlsbGEuZmlyZWZveCJ9",
       "o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YVjFPdxHEOnAiLIp26idVjIguzn3I"
       "pr_RlsKZWsa-5qK-KBFAAAAAAAAAAAAAAAAAAAAAAAAAAAAQQHSlyRHIdWleVqO24-6ix7JFWODqDWo_arvEz3Se"
       "5EgIFHkcVjZ4F5XDSBreIHsWRilRnKmaaqlqK3V2_4XtYs2pQECAyYgASFYID5PQTZQQg6haZFQWFzqfAOyQ_ENs"
       "MH8xxQ4GRiNPsqrIlggU8IVUOV8qpgk_Jh-OTaLuZL52KdX1fTht07X4DiQPow",
       "none", "none",
       "pQECAyYgASFYID5PQTZQQg6haZFQWFzqfAOyQ_ENsMH8xxQ4GRiNPsqrIlggU8IVUOV8qpgk_Jh-"
       "OTaLuZL52KdX1fTht07X4DiQPow",
       0},
      {"none with an RSA key", dev, devOrigin, "pYZ3VX2yb8dS9yplNxJChiXhPGBk8gZzTAyJ2iU5x1k",
       "kGXv4RJWLeXRw8Yf3T22K3Gq_GGeDv9OKYmAHLm0Ylo",
       "eyJjaGFsbGVuZ2UiOiJwWVozVlgyeWI4ZFM5eXBsTnhKQ2hpWGhQR0JrOGdaelRBeUoyaVU1eDFrIiwiY2xpZW50"
       "RXh0ZW5zaW9ucyI6e30sImhhc2hBbGdvcml0aG0iOiJTSEEtMjU2Iiwib3JpZ2luIjoiaHR0cHM6Ly9kZXYuZG9u"
       "dG5lZWRhLnB3IiwidHlwZSI6IndlYmF1dGhuLmNyZWF0ZSJ9",
       "o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YVkBZz3cRxDpwIiyKduonVYyILs59yKa_0ZbCmVrGvuaivigRQAA"
       "AABgKLAXsdRMArSzr82vyWuyACCQZe_hElYt5dHDxh_dPbYrcar8YZ4O_04piYAcubRiWqQBAwM5AQAgWQEA8X6V"
       "649G2vwB99CSf_luwR0jj7oDg_GhA3TQSnNYIwfQJldxT5dmi9H8IjjCrTP28iNuKl29hc3Mowux1FZB0bc5AEJ2"
       "oV3JCOMGP9NZKGmOosF7iBN2GtGY7Nomcs-ruBv2mxp1nTm6mv5B8XNwh0e18uTA5AJCsl-k6lNLYB2XBIQ3fy2-"
       "TjSQ8IOMLypWQbWWBJXzLmepaJ6EWe6kf_NaxpA2chWsaekZcr8xG6OIo3iGh0Mpags_qBZtN4n2TDn0R2LheLk4"
       "yQ0R_oOAVtX963Yuw0x5NYSZyMNSMi_1RSEPTYn5AILmIzQskglDaWJYtnjKz4QLuXWCRRYyDSFDAQAB",
       "none", "none", "", 0},
      {"packed self attestation, RSA-PSS SHA-256", "localhost", "http://localhost:8000",
       "40v_izMpzX-LONIGzGq0YbxDwMKMfd_XxQzpe6Wv64Y", "n_dmFmW9UL7678vS4A3XSQLXvxWjefEkYVzEB5cNc_Q",
       "eyJvcmlnaW4iOiJodHRwOi8vbG9jYWxob3N0OjgwMDAiLCJjaGFsbGVuZ2UiOiI0MHZfaXpNcHpYLUxPTklHekdx"
       "MFlieER3TUtNZmRfWHhRenBlNld2NjRZIiwidHlwZSI6IndlYmF1dGhuLmNyZWF0ZSJ9",
       "o2NmbXRmcGFja2VkZ2F0dFN0bXSiY2FsZzgkY3NpZ1kBAEaJQ9f_DWVWGJMJrHymDCRP7v2cOzeEA8Z1IUsd4GTq"
       "65qqg2khO05tKe6QK_NvpWbiLCRJ2E9QiMUu3xGTl7RIrIRp4T2WCjk5tLbLNwsHuFAPyjcuvIlcX2ZsKNL27tTr"
       "oIz_zbzDk07vf0jhghoS3ec-qKrSZQ-B0ULgyDJf0omzgDRlH6uon7mErtunes9hVDUTn9pG9UJSL-jDptoJyu87"
       "NnBFGnlpu-Iur1lMKIEW27m5E7wYxF7IqIF2lylZGqXxh7ji93Bs7Hhik6y1T9KiGmn58rrYMxmBXzprxNQMF7rJ"
       "xXbSZ9ZfjaZYamMDaoKDyKEhfAiOHXCm8AVoYXV0aERhdGFZAWZJlg3liA6MaHQ0Fw9kdmBbj-SuuaKGMseZXPO6"
       "gx2XY0EAAAB1qWxJcH1fTWqB93Yyt64CQAAgn_dmFmW9UL7678vS4A3XSQLXvxWjefEkYVzEB5cNc_SkAQMDOCQg"
       "WQEArEwu_kUDitzDgKOTthwbNnBGfGeUEwv8ksLGvqyRbTNClHnrR9fpaffqQeNor3ndNSReFnZ_3i468d677NMJ"
       "C4-qoLKu7JP2FIDpt2reDCxg7-XvsaCcDIOucvKR-KIKg9CGiNpkHMhq2auXc4aqYrRjRyuoNYkzpWGENn34govaQ"
       "QqC5Gdc0yHSeFJLrc9rbQoxMiZY1Ujpe3p9me0VXL4QdNmH_NlnzRclt38Rl8HqQOhrLo6rJOuRc_Ws-BjT0xh8H"
       "L8STgTxwb9aKquFkPxylztEy4TAgmOsFv-ukfGwbGO4fszqQKtpsf5-ulO8mfszgY1VrCLmuDzBzdGsdSFDAQAB",
       "packed", "self", "", 117},
      {"packed self attestation, RSA-PSS SHA-384", "localhost", "http://localhost:8000",
       "p-jaXHfYJdld6y5nrIsa6rnZf6rgSC-Fo1q7ASMU7k8", "BCwirFmTkTdTUjVqn_uSy-UOSK-iMBgzpfFunE-Hnb0",
       "eyJvcmlnaW4iOiJodHRwOi8vbG9jYWxob3N0OjgwMDAiLCJjaGFsbGVuZ2UiOiJwLWphWEhmWUpkbGQ2eTVucklz"
       "YTZyblpmNnJnU0MtRm8xcTdBU01VN2s4IiwidHlwZSI6IndlYmF1dGhuLmNyZWF0ZSJ9",
       "o2NmbXRmcGFja2VkZ2F0dFN0bXSiY2FsZzglY3NpZ1kBAB7Tn5jK2sn5U4SBuxYzmR-Rg6iU5nox23mUxw6c10Rs"
       "WcCw0h3aSKaon3gcn_Sfy8cov1YSsJVeUy9jVYJSpfQSS9ZMZXD5btGPf_YKH34j9YSGyTyutquZRxJ01mou2krD"
       "IaiXJOGLFpCJfVUBe-ben68MESby_Q2VFA6u3pjayC6Tu_iUJKPwdWPPaJM2P2KwyYtPy2jGIKqn6UFekfHOKpID"
       "InW7QmzZF6JKUXNWqmwddq0vfzBpHlcyCBRDKmbGv667lkOUz9d7h_Lw0ho2HBrqEQuXhfmog5viDsezgHjQ196J"
       "ZTwIgAO20vWioXiDWwJKjXGUmQxt9OGlQ1doYXV0aERhdGFZAWZJlg3liA6MaHQ0Fw9kdmBbj-SuuaKGMseZXPO6"
       "gx2XY0EAAABjBuy6aWZcQpm9f0NUYyTRzQAgBCwirFmTkTdTUjVqn_uSy-UOSK-iMBgzpfFunE-Hnb2kAQMDOCUg"
       "WQEApgFt6NaWotNSJIfFKOsdNlOtc7vdG7b78Rrnk7oCyUYg9PFVXRhgwSNAKBwimjeRILxcra5roznykpbcv3RI"
       "WNaej-tfxG2KYINh5ts8V2I3R2PgtlgwMfSSH9tv65gAzAFRk7tyizHelODhhNUbMVPMc-qTmnBzZANd06w0PN8x"
       "nWgCHPaG2MHZkFAOqiNkL4Kv0PPFbQTpy9HZd9ofdQhpKL71iXU4pMFJSSLG8jhY-HM2EwBM2HBTqb06qDjt6UOT"
       "hCqCqd-ltNRllKWfstkUKQT0XOB-NpZ88037onupO2qDaMSudwolToh3-muuGAYCSANRS3TcNPuYP-s-6yFDAQAB",
       "packed", "self", "", 99},
      {"fido-u2f with a SHA-1 signed certificate", "localhost", "http://localhost:8000",
       "wJ6mrZnkb69GD5d9_fUz9-NgRHE0z10quXUBSa9xK5o", "7wQcUWO9gG6mi2IktoZUogs8opnghY01DPYwaerMZms",
       "eyJvcmlnaW4iOiJodHRwOi8vbG9jYWxob3N0OjgwMDAiLCJjaGFsbGVuZ2UiOiJ3SjZtclpua2I2OUdENWQ5X2ZV"
       "ejktTmdSSEUwejEwcXVYVUJTYTl4SzVvIiwidHlwZSI6IndlYmF1dGhuLmNyZWF0ZSJ9",
       "o2NmbXRoZmlkby11MmZnYXR0U3RtdKJjc2lnWEgwRgIhAN2iKnT1qcZPVab9eiXw6kmMqAsCjR8FMdx8DWCfc6h1"
       "AiEA8Hp4Fv2eWsokC8g3sL3tEgNEpsopz-G7l30-czGkuvBjeDVjgVkELzCCBCswggIToAMCAQICAQEwDQYJKoZI"
       "hvcNAQEFBQAwgaExGDAWBgNVBAMMD0ZJRE8yIFRFU1QgUk9PVDExMC8GCSqGSIb3DQEJARYiY29uZm9ybWFuY2Ut"
       "dG9vbHNAZmlkb2FsbGlhbmNlLm9yZzEWMBQGA1UECgwNRklETyBBbGxpYW5jZTEMMAoGA1UECwwDQ1dHMQswCQYD"
       "VQQGEwJVUzELMAkGA1UECAwCTVkxEjAQBgNVBAcMCVdha2VmaWVsZDAeFw0xODAzMTYxNDM1MjdaFw0yODAzMTMx"
       "NDM1MjdaMIGsMSMwIQYDVQQDDBpGSURPMiBCQVRDSCBLRVkgcHJpbWUyNTZ2MTExMC8GCSqGSIb3DQEJARYiY29u"
       "Zm9ybWFuY2UtdG9vbHNAZmlkb2FsbGlhbmNlLm9yZzEWMBQGA1UECgwNRklETyBBbGxpYW5jZTEMMAoGA1UECwwD"
       "Q1dHMQswCQYDVQQGEwJVUzELMAkGA1UECAwCTVkxEjAQBgNVBAcMCVdha2VmaWVsZDBZMBMGByqGSM49AgEGCCqG"
       "SM49AwEHA0IABE86Xl6rbB-8rpf232RJlnYse-9yAEAqdsbyMPZVbxeqmZtZf8S_UIqvjp7wzQE_Wrm9J5FL8IBD"
       "eMvMsRuJtUajLDAqMAkGA1UdEwQCMAAwHQYDVR0OBBYEFFZN98D4xlW2oR9sTRnzv0Hi_QF5MA0GCSqGSIb3DQEB"
       "BQUAA4ICAQCPv4yN9RQfvCdl8cwVzLiOGIPrwLatOwARyap0KVJrfJaTs5rydAjinMLav-26bIElQSdus4Z8lnJt"
       "avFdGW8VLzdpB_De57XiBp_giTiZBwyCPiG4h-Pk1EAiY7ggednblFi9HxlcNkddyelfiu1Oa9Dlgc5rZsMIkVU4"
       "IFW4w6W8dqKhgMM7qRt0ZgRQ19TPdrN7YMsJy6_nujWWpecmXUvFW5SRo7MA2W3WPkKG6Ngwjer8b5-U1ZLpAB4g"
       "K46QQaQJrkHymudr6kgmEaUwpue30FGdXNZ9vTrLw8NcfXJMh_I__V4JNABvjJUPUXYN4Qm-y5Ej7wv82A3ktgo_"
       "8hcOjlmoZ5yEcDureFLS7kQJC64z9U-55NM7tcIcI-2BMLb2uOZ4lloeq3coP0mZX7KYd6PzGTeQ8Cmkq1GhDum_"
       "p7phCx-Rlo44j4H4DypCKH_g-NMWilBQaTSc6K0JAGQiVrh710aQWVhVYf1ITZRoV9Joc9shZQa7o2GvQYLyJHSf"
       "CnqJOqnwJ_q-RBBV3EiPLxmOzhBdNUCl1abvPhVtLksbUPfdQHBQ-io70edZe3utb4rFIHboWUSKvW2M3giMZyuS"
       "YZt6PzSRNmzqdjZlcFXuJI7iV_O8KNwWuNW14MCKXYi1sliYUhz5iSP9Ym0U2eVzvdsWzz0p55F6xWhhdXRoRGF0"
       "YVikSZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2NBAAAAAgAAAAAAAAAAAAAAAAAAAAAAIO8EHFFjvYBu"
       "potiJLaGVKILPKKZ4IWNNQz2MGnqzGZrpQECAyYgASFYIMmWvjddCcHDGxX5F8qRMl1FccFW5R8VQuZOTey6LqA8"
       "IlggZLJ8OVPsX-NPDEUjyjzkV1YLW8Nglp1Ea4qgb2n-O88",
       "fido-u2f", "basic", "", 2},
      {"authenticator extension output", "try-webauthn.appspot.com",
       "android:apk-key-hash:gx7sq_pxhxhrIQdLyfG0pxKwiJ7hOk2DJQ4xvKd438Q",
       "Arkrl_Fx_MvcJ_eIqCTQ7-tbESISR14-pyPRh0K-1A8", "E_Pko4wN1BXE23S0ftN3eQ",
       "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiQXJrcmxfRnhfTXZjSl9lSXFDVFE3LXRiRVNJ"
       "U1IxNC1weVBSaDBLLTFBOCIsIm9yaWdpbiI6ImFuZHJvaWQ6YXBrLWtleS1oYXNoOmd4N3NxX3B4aHhocklRZEx5"
       "ZkcwcHhLd2lKN2hPazJESlE0eHZLZDQzOFEiLCJhbmRyb2lkUGFja2FnZU5hbWUiOiJjb20uZmlkby5leGFtcGxl"
       "LmZpZG8yYXBpZXhhbXBsZSJ9",
       "o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YVkBag11_MVj_ad52y40PupImIh1i3hUnUk6T9vqHNlqoxzExQAA"
       "AAAAAAAAAAAAAAAAAAAAAAAAABAT8-SjjA3UFcTbdLR-03d5pQECAyYgASFYIJIkX8fs9wjKUv5HWBUop--6ig4S"
       "zsxj8gBgJJmaX-_5IlggJ5XVdjUfCMlVlUZuHJRxCLFLzZCeK8Fg3l6OLfAIHnKhbGRldmljZVB1YktleaVjZHBr"
       "WE2lAQIDJiABIVggmRqr7Z3kJxqe3q2IBvncltbczQxHYlOlUQSJ7IN5vlsiWCCglzz97bt54n_vTudIFnP7MxJQ"
       "TdylQ0z9I0MdatKe2mNzaWdYRzBFAiEA77OAdL0VuMgs8J-H-8b7PHFp6k8YBrfpCTc3QwI0W3oCICtxEwQHMaDn"
       "J9M41IVChjzmWICqeeXqdArIzNlDR5iOZW5vbmNlQGVzY29wZUEAZmFhZ3VpZFAAAAAAAAAAAAAAAAAAAAAA",
       "none", "none", "", 0},
  };
  // Rows are independent: each builds its own relying party and session, so their order does not
  // matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop because the RP id and the origin change from row to row. One origin is
    // an Android app's key hash rather than a web address, so create() has to accept that form
    // too.
    auto rp = *wa::RelyingParty::create({c.rpId, "Example", {c.origin}});
    // The RP id goes into the session as well as into the relying party. It must be the one the
    // authenticator hashed into its data, or the registration is refused.
    auto cred = finishRegistration(rp, registrationState(c.challenge, c.rpId),
                                   registrationJSON(c.id, c.clientData, c.attestationObject));
    // Ends the test on the first refused vector, with the library's message; the trace above adds
    // the row's name. The later lines read cred and could not continue without a value.
    ASSERT_TRUE(cred) << cred.error().text();
    EXPECT_EQ(cred->attestationFormat, c.fmt);
    // Compared apart from the format because "packed" occurs here with both "basic" and "self". A
    // verifier that overlooked the certificate, or assumed one, would still get the format right
    // and fail at this line.
    EXPECT_EQ(cred->attestationType, c.type);
    // The rows range from 0 to 1589874425, which needs all four counter bytes; a truncated or
    // byte-swapped read would not give that number.
    EXPECT_EQ(cred->signCount, c.counter);
    if (!c.publicKey.empty()) {
      // The stored COSE bytes are encoded again to compare them with the published text. For the
      // short id rows and the longer ones alike, a misread id length would shift the start of the
      // key and show up here.
      EXPECT_EQ(b64url(cred->publicKey), c.publicKey);
    }
  }
}

}  // namespace
