/*
 * Creates RSA key pairs as PEM text, converts an RSA public key from PEM to a binary blob, and
 * issues a throwaway certificate authority together with a localhost server certificate signed by
 * it. Failed OpenSSL steps are turned into exceptions, and the OpenSSL objects sit in owning
 * handles so a throw midway releases them. Certificates are built in a fixed order: key, basic
 * fields, issuer name, extensions, then the signature over all of it.
 */
#include "platform/keys.h"

#include "platform/posix/openssl_handles.h"
#include "platform/random.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

std::string bio_text(BIO* bio) {
    // A PEM encoding is never empty, so empty text means the bytes could not be fetched.
    std::string text = openssl::memory_text(bio);
    if (text.empty())
        throw std::runtime_error("Could not encode the key.");
    return text;
}

Bignum rsa_parameter(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which the caller then owns; hence the
    // Bignum wrapper. A key without the named parameter ends in the exception.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1 || value == nullptr)
        throw std::runtime_error("The key is not an RSA key.");
    return Bignum(value);
}

// Lowest byte first whatever the host's byte order: 2048 (0x0800) is appended as 00 08 00 00.
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Writes the shortest form without leading zeros, so 65537 becomes 01 00 01. The write pointer is
// taken after the resize because growing may move the buffer.
void append_big_endian(std::vector<std::uint8_t>& out, const BIGNUM* number) {
    const int length = BN_num_bytes(number);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    BN_bn2bin(number, out.data() + start);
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
    // A length of -1 lets OpenSSL measure the string, and position -1 with set 0 appends each
    // entry as a separate part of the name, O before CN.
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, common, -1, -1, 0) != 1)
        certificate_failure();
}

// The context names both certificates because some values are computed from them: "hash" uses the
// key of the certificate itself, "keyid:always" copies the issuer's key identifier. The issuer
// must therefore already carry that identifier, and the certificate its public key.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the local handle still frees its own extension.
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        certificate_failure();
}

// A certificate for `key`, valid from now for `valid_days`, with a random serial number.
Certificate new_certificate(EVP_PKEY* key, const char* common_name, unsigned valid_days) {
    Certificate certificate(X509_new());
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        certificate_failure();

    const auto serial_bytes = random_bytes(16);
    Bignum serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    // The 16 bytes fill bits 0 to 127. Setting bit 0 rules out a zero serial, and clearing bit 127
    // keeps the encoded integer positive without an extra leading byte.
    if (!serial || BN_set_bit(serial.get(), 0) != 1 || BN_clear_bit(serial.get(), 127) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr)
        certificate_failure();

    const long seconds = static_cast<long>(valid_days) * 24L * 60L * 60L;
    // The start lies an hour in the past so that a peer whose clock runs slightly behind still
    // accepts the certificate. The end counts from now, so one valid day spans 25 hours in total.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60L) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), seconds) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1)
        certificate_failure();
    // Only the subject is set here; issuer, extensions and signature are left to the caller.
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

// No cipher or passphrase is given, so the key is written unencrypted and the returned text must
// be kept secret.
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

RsaKeyPairPem generate_rsa_key_pair(unsigned bits) {
    // The function is variadic and reads the RSA size as a size_t, so the cast is required; no
    // conversion would happen by itself.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
    if (!key)
        throw std::runtime_error("Could not generate an RSA key.");

    Bio private_out(BIO_new(BIO_s_mem()));
    Bio public_out(BIO_new(BIO_s_mem()));
    if (!private_out || !public_out ||
        PEM_write_bio_PrivateKey(private_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_out.get(), key.get()) != 1)
        throw std::runtime_error("Could not encode the key.");
    return {bio_text(private_out.get()), bio_text(public_out.get())};
}

std::vector<std::uint8_t> rsa_public_key_blob(std::string_view public_pem) {
    // The limit also keeps the length within the int that the next call takes.
    if (public_pem.size() > 64 * 1024)
        throw std::runtime_error("The key file is too large.");
    // The BIO reads the caller's memory in place, using the given length, so the text needs no
    // terminating null.
    Bio in(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
    if (!in)
        throw std::runtime_error("Could not read the key.");
    Pkey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error("The text holds no RSA public key.");

    const Bignum modulus = rsa_parameter(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bignum exponent = rsa_parameter(key.get(), OSSL_PKEY_PARAM_RSA_E);

    std::vector<std::uint8_t> blob;
    blob.reserve(
        24 + static_cast<std::size_t>(BN_num_bytes(exponent.get()) + BN_num_bytes(modulus.get())));
    // The layout is the Windows CNG public key blob: a magic, the modulus size in bits, the
    // exponent and modulus lengths in bytes, two prime lengths that are zero for a public key,
    // then exponent and modulus. For a 2048-bit key with exponent 65537 the numbers are 2048, 3,
    // 256, 0, 0 and the blob has 24 + 3 + 256 = 283 bytes.
    blob.insert(blob.end(), {'R', 'S', 'A', '1'});
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bits(modulus.get())));
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bytes(exponent.get())));
    append_le32(blob, static_cast<std::uint32_t>(BN_num_bytes(modulus.get())));
    append_le32(blob, 0);
    append_le32(blob, 0);
    append_big_endian(blob, exponent.get());
    append_big_endian(blob, modulus.get());
    return blob;
}

DevCertificates make_dev_certificates(unsigned valid_days) {
    if (valid_days == 0 || valid_days > 3650)
        throw std::invalid_argument("Development certificates last 1 to 3650 days.");

    // The authority's private key is never returned, so once this function ends nothing more can
    // be signed with it.
    const Pkey ca_key = new_p256_key();
    const Certificate ca =
        new_certificate(ca_key.get(), "Velk development certificate authority", valid_days);
    if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1)
        certificate_failure();
    // A path length of 0 lets this authority sign server certificates but no further authorities.
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the authority identifier, which for this self-signed certificate is copied
    // from here.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
        certificate_failure();

    const Pkey server_key = new_p256_key();
    const Certificate server = new_certificate(server_key.get(), "localhost", valid_days);
    // Has to equal the authority's subject, or a verifier cannot link the two certificates.
    if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1)
        certificate_failure();
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so a connection to ::1 or another name would not
    // verify.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed last, since the signature covers the extensions, and with the authority's key rather
    // than the server's own.
    if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
        certificate_failure();

    DevCertificates result;
    result.ca_certificate_pem = certificate_pem(ca.get());
    // The server's certificate comes first and its issuer after it, the order TLS expects in a
    // chain.
    result.server_certificate_pem = certificate_pem(server.get()) + result.ca_certificate_pem;
    result.server_private_key_pem = private_key_pem(server_key.get());
    return result;
}

} // namespace tolvane::platform
