/*
 * Builds small PE images in memory with one code section and a version resource, for suites that
 * need a recognisable loader DLL. Both public functions hand their names and version parts to
 * module_bytes and differ in the image kind: PE32+ for the first, PE32 for the second.
 */
#include "install_fixture.h"
#include "pe_fixture.h"

namespace install_fixture {

namespace {

namespace fixture = tolvane::fixture;

QByteArray module_bytes(const fixture::VersionInfo& info, fixture::ImageKind kind) {
    const fixture::Bytes bytes =
        fixture::PeBuilder(kind)
            .add_section({".text", fixture::Bytes(128, 0xC3), fixture::section_code, std::nullopt})
            .add_version_resource(info)
            .build()
            .bytes;
    // QByteArray copies the bytes here, so the result stays valid after the local buffer is gone.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

} // namespace

QByteArray usm_module(std::uint16_t major, std::uint16_t minor) {
    return module_bytes(fixture::module_version(u"Universal Snowdrop Modloader",
                                                u"Universal Snowdrop Modloader",
                                                {major, minor, 0, 0}),
                        fixture::ImageKind::pe32_plus);
}

QByteArray raindrop_module(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    return module_bytes(fixture::module_version(u"Raindrop",
                                                u"Raindrop ASI loader for Snowdrop games",
                                                {major, minor, build, 0}),
                        fixture::ImageKind::pe32);
}

} // namespace install_fixture
