#include "platform/https.h"

#include "platform/win32/handles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <wincrypt.h>
#include <winhttp.h>

// One WinHTTP session, connection and request per exchange, closed innermost first on every
// path. Cookies and redirects are switched off on the request; each session has its own
// connections, so nothing is reused between exchanges.
//
// SSL_CERT_FILE: WinHTTP trusts the system's store only. When the variable names a file, the
// system's verdict on the issuer is set aside and the chain must instead end at one of the
// file's certificates; that is checked once the TLS handshake is done and before any byte of
// the request goes out. Name and validity dates stay WinHTTP's to check.

namespace tolvane::platform {

namespace {

struct InternetCloser {
    void operator()(HINTERNET handle) const noexcept {
        const win32::SystemErrorKeeper keep;
        ::WinHttpCloseHandle(handle);
    }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
    void operator()(HCERTSTORE store) const noexcept { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertificateCloser {
    void operator()(PCCERT_CONTEXT certificate) const noexcept {
        ::CertFreeCertificateContext(certificate);
    }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateCloser>;

struct ChainCloser {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept {
        ::CertFreeCertificateChain(chain);
    }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// A header line must stay one line, or it could smuggle further headers into the request.
bool is_single_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// The certificates of a PEM file, in a store of their own; nothing when the file cannot be
// read or holds none.
Store trusted_store(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    Store store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store)
        return nullptr;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    bool any = false;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                   CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            std::vector<BYTE> der(size);
            if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                       CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                       nullptr) &&
                ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_ALWAYS, nullptr))
                any = true;
        }
        at = stop + end.size();
    }
    return any ? std::move(store) : nullptr;
}

// True when the server's chain, built with the file's certificates at hand, ends at one of them
// and has no fault other than that the system does not trust that root.
bool chains_to(PCCERT_CONTEXT server, HCERTSTORE trusted) {
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!::CertGetCertificateChain(nullptr, server, nullptr, trusted, &parameters, 0, nullptr,
                                   &built))
        return false;
    const Chain chain(built);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return false;
    const DWORD allowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
    if ((chain->TrustStatus.dwErrorStatus & ~allowed) != 0)
        return false;
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple.rgpElement[simple.cElement - 1]->pCertContext;
    const Certificate found(::CertFindCertificateInStore(trusted, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, root, nullptr));
    return found != nullptr;
}

struct Verification {
    HCERTSTORE trusted = nullptr;
    bool refused = false;
};

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0)
        return;
    auto& verification = *reinterpret_cast<Verification*>(context);
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    const bool ok =
        ::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) &&
        server != nullptr;
    const Certificate held(server);
    if (!ok || !chains_to(server, verification.trusted)) {
        // Closing the request from its own callback cancels the send before anything is
        // written; the exchange then fails as a refused connection would.
        verification.refused = true;
        ::WinHttpCloseHandle(request);
    }
}

std::optional<std::string> custom_header(HINTERNET request, const wchar_t* name) {
    wchar_t buffer[256] = {}; // 512 bytes, enough for any value these headers carry
    DWORD size = sizeof buffer;
    DWORD index = 0;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, buffer, &size, &index))
        return std::nullopt;
    return trim(win32::to_utf8(std::wstring_view(buffer, size / sizeof(wchar_t))));
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
    wchar_t buffer[32] = {};
    DWORD size = sizeof buffer;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               buffer, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(buffer, &end, 10);
    if (end == buffer)
        return std::nullopt;
    return value;
}

} // namespace

HttpsOutcome https_exchange(const HttpsRequest& request, const HttpsHandlers& handlers) {
    if (request.host.empty() || !request.target.starts_with('/') || !is_single_line(request.host) ||
        !is_single_line(request.target) || !is_single_line(request.user_agent) ||
        !std::all_of(request.headers.begin(), request.headers.end(),
                     [](const std::string& line) { return is_single_line(line); }))
        return HttpsOutcome::not_opened;

    Store trusted;
    if (const char* ca_file = std::getenv("SSL_CERT_FILE");
        ca_file != nullptr && *ca_file != '\0') {
        trusted = trusted_store(std::filesystem::u8path(ca_file));
        if (!trusted)
            return HttpsOutcome::not_opened;
    }

    const Internet session(::WinHttpOpen(win32::to_wide(request.user_agent).c_str(),
                                         WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return HttpsOutcome::not_opened;
    // Resolution and connection share the connect limit (the handshake happens within the
    // connection's); sending and each wait for received bytes have the stall limit.
    const int connect_ms =
        static_cast<int>(std::clamp<long long>(request.connect_timeout.count(), 2, 0x7FFF'FFFF));
    const int stall_ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.stall_timeout).count(), 1000,
        0x7FFF'FFFF));
    static_cast<void>(
        ::WinHttpSetTimeouts(session.get(), connect_ms / 2, connect_ms / 2, stall_ms, stall_ms));

    const bool ipv6 = request.host.find(':') != std::string::npos;
    const std::wstring host = win32::to_wide(ipv6 ? "[" + request.host + "]" : request.host);
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), request.port, 0));
    if (!connection)
        return HttpsOutcome::not_opened;

    // The target goes out as given: WinHTTP is told not to escape it again.
    const wchar_t* verb = request.body ? L"POST" : L"GET";
    Internet exchange(::WinHttpOpenRequest(
        connection.get(), verb, win32::to_wide(request.target).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!exchange)
        return HttpsOutcome::not_opened;

    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(exchange.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                            sizeof disabled))
        return HttpsOutcome::not_safe;

    Verification verification;
    if (trusted) {
        verification.trusted = trusted.get();
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!::WinHttpSetOption(exchange.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags,
                                sizeof flags) ||
            ::WinHttpSetStatusCallback(exchange.get(), &on_status,
                                       WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return HttpsOutcome::not_safe;
    }

    std::wstring header_block;
    for (const auto& line : request.headers)
        header_block += win32::to_wide(line) + L"\r\n";
    const DWORD body_size = request.body ? static_cast<DWORD>(request.body->size()) : 0;
    if (request.body && request.body->size() > 0xFFFF'FFFFu)
        return HttpsOutcome::not_opened;
    const bool sent = ::WinHttpSendRequest(
        exchange.get(), header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
        static_cast<DWORD>(header_block.size()),
        request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA, body_size,
        body_size, reinterpret_cast<DWORD_PTR>(trusted ? &verification : nullptr));
    if (verification.refused) {
        static_cast<void>(exchange.release()); // closed by the callback
        return HttpsOutcome::no_response;
    }
    if (!sent)
        return HttpsOutcome::no_response;
    if (!::WinHttpReceiveResponse(exchange.get(), nullptr))
        return ::GetLastError() == ERROR_WINHTTP_INVALID_SERVER_RESPONSE
                   ? HttpsOutcome::bad_status
                   : HttpsOutcome::no_response;

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(
            exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX) ||
        status < 100 || status > 999)
        return HttpsOutcome::bad_status;

    HttpsResponseHead head;
    head.status = static_cast<int>(status);
    head.cf_mitigated = custom_header(exchange.get(), L"cf-mitigated");
    head.cf_ray = custom_header(exchange.get(), L"cf-ray");
    if (handlers.on_head)
        handlers.on_head(head);

    // A body cut short of its announced length ends without an error from the reads; the
    // count tells.
    const std::optional<std::uint64_t> announced = content_length(exchange.get());
    std::uint64_t received = 0;
    std::vector<char> buffer(https_body_buffer_size);
    for (;;) {
        DWORD got = 0;
        if (!::WinHttpReadData(exchange.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                               &got))
            return HttpsOutcome::interrupted;
        if (got == 0)
            break;
        received += got;
        if (handlers.on_body)
            handlers.on_body(std::string_view(buffer.data(), got));
    }
    if (announced && received != *announced)
        return HttpsOutcome::interrupted;
    return HttpsOutcome::completed;
}

} // namespace tolvane::platform
