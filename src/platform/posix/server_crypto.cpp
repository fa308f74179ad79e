/*
 * Computes SHA-256 piecewise or in one call, draws random bytes, and makes a development
 * certificate authority with a localhost server certificate signed by it. Each certificate gets
 * its key and subject first, then its issuer and extensions, and is signed last, because the
 * signature covers all of these. OpenSSL objects sit in owning handles, so an exception frees what
 * was made so far. OpenSSL failures leave as std::runtime_error, misuse of the hash as
 * std::logic_error.
 */
#include "platform/server_crypto.h"

#include "platform/posix/openssl_handles.h"

#include <climits>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace tolvane::platform {

namespace {

using openssl::Bignum;
using openssl::Bio;
using openssl::Certificate;
using openssl::Extension;
using openssl::Pkey;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    // The high half of each byte comes first and leading zeros stay: 0x0A becomes "0a".
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

[[noreturn]] void certificate_failure() {
    throw std::runtime_error("Could not make the development certificates.");
}

Pkey new_p256_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        certificate_failure();
    return key;
}

void set_name(X509_NAME* name, const char* common_name) {
    const auto* organisation = reinterpret_cast<const unsigned char*>("Velk development");
    const auto* common = reinterpret_cast<const unsigned char*>(common_name);
    // The length of -1 lets OpenSSL measure the text itself, so both must end in NUL; the last two
    // arguments append each entry as a new part of the name.
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, common, -1, -1, 0) != 1)
        certificate_failure();
}

// The issuer is passed along because the authority key identifier is taken from it, so the issuer
// needs its subject key identifier by then. X509_add_ext stores a copy, which is why the handle
// still frees its own.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        certificate_failure();
}

// A certificate for `key`, valid from now for `valid_days`, with a random serial number.
Certificate new_certificate(EVP_PKEY* key, const char* common_name, unsigned valid_days) {
    Certificate certificate(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        certificate_failure();

    const auto serial_bytes = random_bytes(16);
    Bignum serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    // Of the 128 random bits, setting bit 0 rules out a zero serial, and clearing bit 127 keeps
    // the number within 16 bytes when encoded as a positive integer.
    if (!serial || BN_set_bit(serial.get(), 0) != 1 || BN_clear_bit(serial.get(), 127) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr)
        certificate_failure();

    // 30 days give 2,592,000 seconds. The start lies an hour in the past, so a client whose clock
    // runs slightly behind still accepts the certificate.
    const long seconds = static_cast<long>(valid_days) * 24L * 60L * 60L;
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60L) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), seconds) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1)
        certificate_failure();
    // Only the subject is set here; the caller must still set the issuer, add extensions and sign.
    set_name(X509_get_subject_name(certificate.get()), common_name);
    return certificate;
}

std::string certificate_pem(X509* certificate) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1)
        certificate_failure();
    std::string text = openssl::memory_text(out.get());
    if (text.empty())
        certificate_failure();
    return text;
}

// No cipher is passed, so the PEM text holds the key unencrypted and loads without a passphrase.
std::string private_key_pem(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        certificate_failure();
    std::string text = openssl::memory_text(out.get());
    if (text.empty())
        certificate_failure();
    return text;
}

} // namespace

struct Sha256::State {
    openssl::MdContext context;
    bool finished = false;
};

Sha256::Sha256()
    : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Could not set up SHA-256.");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (state_->finished)
        throw std::logic_error("SHA-256 fed after it was finished.");
    // Empty input is skipped, so a null pointer with size 0, as an empty string_view may give, is
    // fine.
    if (size > 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1)
        throw std::runtime_error("Could not compute SHA-256.");
}

std::string Sha256::final_hex() {
    if (state_->finished)
        throw std::logic_error("SHA-256 finished twice.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Set before the final call, so a failed attempt cannot be repeated on a context that is
    // already used up.
    state_->finished = true;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1 || length != 32)
        throw std::runtime_error("Could not compute SHA-256.");
    return to_hex(digest, length);
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.final_hex();
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count > static_cast<std::size_t>(INT_MAX) ||
        (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1))
        throw std::runtime_error("Could not draw random bytes.");
    return bytes;
}

DevCertificates make_dev_certificates(unsigned valid_days) {
    // The upper limit also keeps the seconds small: 3650 days are 315,360,000, which fits even a
    // 32-bit long.
    if (valid_days == 0 || valid_days > 3650)
        throw std::invalid_argument("Development certificates last 1 to 3650 days.");

    const Pkey ca_key = new_p256_key();
    const Certificate ca =
        new_certificate(ca_key.get(), "Velk development certificate authority", valid_days);
    // The authority is its own issuer, which makes it a self-signed root.
    if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1)
        certificate_failure();
    // pathlen:0 lets this authority sign server certificates but no further authorities below it.
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must come before the authority key identifier, which for a self-signed certificate is
    // copied from it.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // X509_sign returns the signature's size, so failure is 0 and success is not 1 as in the calls
    // above.
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
        certificate_failure();

    const Pkey server_key = new_p256_key();
    const Certificate server = new_certificate(server_key.get(), "localhost", valid_days);
    if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1)
        certificate_failure();
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host against these entries, so connecting by any other name or address
    // does not fit the certificate.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the server's own; this is what ties the server to the
    // authority.
    if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
        certificate_failure();

    DevCertificates result;
    result.ca_certificate_pem = certificate_pem(ca.get());
    // The server's certificate comes first, followed by its issuer, the order in which TLS sends a
    // chain. The authority's private key is not returned and is freed here, so each call yields a
    // new, unrelated authority.
    result.server_certificate_pem = certificate_pem(server.get()) + result.ca_certificate_pem;
    result.server_private_key_pem = private_key_pem(server_key.get());
    return result;
}

} // namespace tolvane::platform
