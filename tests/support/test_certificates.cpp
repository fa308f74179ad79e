/*
 * Makes the key pairs and certificates of the test run in memory with OpenSSL: one self-signed
 * authority, and server certificates signed with its key. Both kinds start in new_certificate; the
 * caller then sets the issuer, adds the extensions and signs last, because the signature covers
 * everything set before it. OpenSSL objects are held by unique_ptr with Free as the deleter, and a
 * failed step throws through check, so an early exit releases what was built so far. Results leave
 * as PEM text, which passes through a memory BIO.
 */
#include "https_test_server.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace velk_test {

namespace {

// One empty deleter serves all the owned types: the overload is picked by the pointer type. A new
// OpenSSL type needs its own overload here before it can be held in a unique_ptr.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Extension = std::unique_ptr<X509_EXTENSION, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Bignum = std::unique_ptr<BIGNUM, Free>;

// Throws with the name of the failed step. OpenSSL's own error queue is not read, so the message
// tells where it failed but not why.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the issuer and subject that values such as "hash" and
// "keyid:always" are worked out from. X509_add_ext stores a copy, so the local extension is still
// freed here; -1 appends it at the end.
void add_extension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, not yet signed and without extensions.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    Bignum serial(BN_new());
    // A random 64-bit serial keeps certificates of the same issuer apart without a counter. It is
    // written straight into the certificate's own serial field.
    check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())),
          "serial number");
    // Starts an hour back, so that a clock slightly behind still accepts the certificate, and ends
    // 86400 seconds from now.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr,
          "validity");
    // The certificate takes its own reference to the key; the caller's Key stays an owner too.
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    // This points into the certificate, so the entry changes the subject in place and the name
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    return certificate;
}

// Runs a PEM writer, which returns 1 on success, on a memory BIO. The data pointer belongs to that
// BIO, so the bytes are copied out before it is freed.
std::string pem_of(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    check(length > 0 && data != nullptr, "PEM encoding");
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem_of(X509* certificate) {
    return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// With no cipher and no passphrase the key is written unencrypted, so it loads without a prompt.
std::string key_pem_of(EVP_PKEY* key) {
    return pem_of([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string join_names(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses) {
    std::string names;
    for (const auto& name : dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ip_addresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    return names;
}

} // namespace

struct TestCertificateAuthority::Keys {
    Key key;
    Certificate certificate;
    std::string certificate_pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->certificate = new_certificate(keys_->key.get(), common_name);
    X509* ca = keys_->certificate.get();
    // Issuer equals subject, as a self-signed certificate needs; new_certificate leaves the issuer
    // unset.
    check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, ca, ca, nullptr, nullptr, 0);
    add_extension(ca, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the authority key identifier, which is copied from the issuer's subject key
    // identifier, and here the issuer is this same certificate.
    add_extension(ca, &context, NID_subject_key_identifier, "hash");
    add_extension(ca, &context, NID_authority_key_identifier, "keyid:always");
    // X509_sign returns the signature's length, hence the test for more than 0 rather than for 1.
    check(X509_sign(ca, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
    keys_->certificate_pem = certificate_pem_of(ca);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificate_pem() const {
    return keys_->certificate_pem;
}

TestCertificateAuthority::ServerCertificate
TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
    const std::string names = join_names(dns_names, ip_addresses);
    // Also guards the front() calls below: without a DNS name there is at least one address.
    check(!names.empty(), "a server certificate needs a name");
    Key key = new_key();
    Certificate certificate =
        new_certificate(key.get(), dns_names.empty() ? ip_addresses.front() : dns_names.front());
    X509* leaf = certificate.get();
    check(X509_set_issuer_name(leaf, X509_get_subject_name(keys_->certificate.get())) == 1,
          "issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer first, then subject: "hash" is taken from the new certificate's key, "keyid" from the
    // authority's certificate.
    X509V3_set_ctx(&context, keys_->certificate.get(), leaf, nullptr, nullptr, 0);
    add_extension(leaf, &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf, &context, NID_key_usage, "critical,digitalSignature");
    add_extension(leaf, &context, NID_ext_key_usage, "serverAuth");
    add_extension(leaf, &context, NID_subject_alt_name, names);
    add_extension(leaf, &context, NID_subject_key_identifier, "hash");
    add_extension(leaf, &context, NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key; the new key only goes into the certificate and out to the
    // caller.
    check(X509_sign(leaf, keys_->key.get(), EVP_sha256()) > 0, "signing the server certificate");
    return {certificate_pem_of(leaf), key_pem_of(key.get())};
}

} // namespace velk_test
