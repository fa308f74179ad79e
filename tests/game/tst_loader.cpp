/*
 * Checks loader detection from the raw version data up to the message shown to the user. Data
 * tables describe modules, INI texts and whole game folders; the fixture builder turns them into
 * real PE bytes, which are written to a temporary folder and read back through the code under
 * test. The lower tests cover classification, INI values and version blocks on their own, and the
 * later ones feed the detection result into the plugin switch check and the final status. Each
 * test makes its own input and temporary folder, so no state passes from one to the next.
 */
#include "game/loader.h"
#include "game/version_resource.h"
#include "pe_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>
#include <optional>

using namespace tolvane;
using fixture::Bytes;
using fixture::ImageKind;
using fixture::PeBuilder;
using fixture::PeImage;
using fixture::VersionInfo;
using fixture::VersionNode;

namespace fs = std::filesystem;

namespace {

// One entry of a fixture game folder: a file with these bytes (grown with zeros to `size`
// when that is larger), or a folder.
struct FolderEntry {
    // Joined to the root of the test folder and, for a module, also the name that detection looks
    // for.
    std::string name;
    Bytes bytes;
    // Zero keeps the length of `bytes`. A larger value makes an oversized file without holding its
    // content in memory.
    std::uint64_t size = 0;
    // When set, `bytes` and `size` are ignored and `name` becomes a directory.
    bool folder = false;
};
using Folder = std::vector<FolderEntry>;

} // namespace

// Qt needs these declarations at global scope before the types can be test table columns, which is
// why the unnamed namespace is closed here and opened again below.
Q_DECLARE_METATYPE(Folder)
Q_DECLARE_METATYPE(Bytes)
using Damage = std::function<void(PeImage&)>;
// A step that spoils a finished image. As a table column it lets one test body run every kind of
// damage.
Q_DECLARE_METATYPE(Damage)

namespace {

// Copies exactly the length of the view, so embedded NULs stay in and no terminator is added.
Bytes text(std::string_view content) {
    return Bytes(content.begin(), content.end());
}

// Builds a complete image with one code section and the given version resource, and keeps only its
// bytes. The layout offsets are dropped, so a test that patches an image has to use the builder
// directly.
Bytes module(const VersionInfo& info, ImageKind kind = ImageKind::pe32_plus) {
    return PeBuilder(kind)
        .add_section({".text", Bytes(128, 0xC3), fixture::section_code, std::nullopt})
        .add_version_resource(info)
        .build()
        .bytes;
}

// The fourth version word is fixed at zero because the records compared in these tests expose only
// major, minor and build.
std::array<std::uint16_t, 4> version(std::uint16_t major, std::uint16_t minor,
                                     std::uint16_t build) {
    return {major, minor, build, 0};
}

// The product name alone makes this a USM module; the classification rows show that the same text
// in the description would not be enough.
VersionInfo usm_info(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    return fixture::module_version(u"Universal Snowdrop Modloader", u"Universal Snowdrop Modloader",
                                   version(major, minor, build));
}

// The description has to contain "Snowdrop": with the product "Raindrop" alone the module would be
// classified as 0.
VersionInfo raindrop_info(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    return fixture::module_version(u"Raindrop", u"Raindrop ASI loader for Snowdrop games",
                                   version(major, minor, build));
}

FolderEntry usm(std::string name, std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    return {std::move(name), module(usm_info(major, minor, build))};
}

// Builds a PE32 image while the USM helper uses the PE32+ default, so folders that mix both
// loaders also exercise both header formats.
FolderEntry raindrop(std::string name, std::uint16_t major, std::uint16_t minor,
                     std::uint16_t build) {
    return {std::move(name), module(raindrop_info(major, minor, build), ImageKind::pe32)};
}

// Version 6.1.0 is above the versions these tests accept as current for either loader, so only the
// product name keeps such a module out of the results.
FolderEntry other(std::string name, std::u16string product) {
    return {std::move(name), module(fixture::module_version(product, u"Graphics post-processing",
                                                            version(6, 1, 0)))};
}

FolderEntry file(std::string name, std::string_view content) {
    return {std::move(name), text(content)};
}

// Two bytes are no valid module, but they are enough here: the status rows that get past row 1
// need the executable to exist as a file, not to be readable as PE.
const FolderEntry game_exe{"afop.exe", text("MZ")};

// Writes the entries in list order below an existing root. The order matters only for showing that
// detection does not depend on it.
void create(const fs::path& root, const Folder& folder) {
    for (const FolderEntry& entry : folder) {
        const fs::path path = root / entry.name;
        if (entry.folder) {
            fs::create_directories(path);
            continue;
        }
        fixture::write_file(path, entry.bytes);
        // Growing happens only when `size` exceeds the content; resizing without this check would
        // cut a file with the default size of 0 down to nothing. The added bytes read as zeros.
        if (entry.size > entry.bytes.size())
            fs::resize_file(path, entry.size);
    }
}

// Goes through UTF-16 so that a temporary path with non-ASCII characters does not depend on the
// narrow character encoding.
fs::path path_of(const QTemporaryDir& dir) {
    return fs::path(dir.path().toStdU16String());
}

// Converts the whole path, not just its last part. Expected values such as "version.dll" therefore
// also require detection to return names relative to the game folder, without the root in front.
QStringList names(const std::vector<fs::path>& paths) {
    QStringList list;
    for (const fs::path& path : paths)
        list.append(QString::fromStdU16String(path.u16string()));
    return list;
}

// QCOMPARE can print both sides of a failed QString comparison, so strings are converted before
// they are compared.
QString qstring(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// The loader line of each outcome, as the window shows it.
struct Row {
    // Empty while no loader is usable. Only rows 5 and 6 below carry a name.
    std::optional<std::string> loader;
    QString message;
    // True for an outdated or absent loader, where a download helps; false where the user has to
    // change the folder or a setting.
    bool offer_downloads;
};
// Given by code point, so the expected text does not depend on how this source is encoded.
const QChar middle_dot(0x00B7);
// Indexed by the number in front of each status row name, from 1 to 9; the empty first element
// only makes the numbers match. Inserting a row shifts the later ones, so the numbers in the
// status table must move with it. Rows 7 and 8 hold equal values, for an outdated USM and an
// outdated Raindrop.
const Row rows[] = {
    {},
    {std::nullopt, QStringLiteral("Choose the folder containing afop.exe or afop_plus.exe."),
     false},
    {std::nullopt,
     QStringLiteral("Both Snowdrop and Raindrop detected. Keep one loader in the AFOP folder."),
     false},
    {std::nullopt, QStringLiteral("Multiple Snowdrop DLLs detected. Keep one in the AFOP folder."),
     false},
    {std::nullopt, QStringLiteral("Enable plugin loading for Velk Tolvane in Snowdrop."), false},
    {"usm", QStringLiteral("Snowdrop ") + middle_dot + QStringLiteral(" plugins/velktolvane.asi"),
     false},
    {"raindrop",
     QStringLiteral("Raindrop ") + middle_dot +
         QStringLiteral(" velktolvane.asi in the game folder"),
     false},
    {std::nullopt, QStringLiteral("The detected modloader needs an update."), true},
    {std::nullopt, QStringLiteral("The detected modloader needs an update."), true},
    {std::nullopt, QStringLiteral("No supported modloader detected."), true},
};

} // namespace

// Qt Test calls the private slots by name: a slot ending in `_data` fills the table, and the slot
// without that ending then runs once for each row. Renaming one of a pair without the other breaks
// the link.
class LoaderTest : public QObject {
    Q_OBJECT

private slots:
    void classify_module_data();
    void classify_module();
    void ini_value_is_true_data();
    void ini_value_is_true();
    void file_version_info_data();
    void file_version_info();
    void damaged_module_data();
    void damaged_module();
    void module_file_size_limit();
    void detect_loaders_data();
    void detect_loaders();
    void usm_plugin_disabled_data();
    void usm_plugin_disabled();
    void loader_status_data();
    void loader_status();
};

// Kinds are plain numbers: 0 for any other module, 1 for USM and 2 for Raindrop. Letter case is
// ignored, but the product must match as a whole.
void LoaderTest::classify_module_data() {
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("kind");

    QTest::newRow("USM") << "Universal Snowdrop Modloader"
                         << "" << 1;
    QTest::newRow("USM in other case") << "UNIVERSAL snowdrop ModLoader"
                                       << "anything" << 1;
    // One blank more is already a different product, so the name must not be trimmed before the
    // comparison.
    QTest::newRow("USM with a trailing blank") << "Universal Snowdrop Modloader "
                                               << "" << 0;
    QTest::newRow("USM name as description only") << ""
                                                  << "Universal Snowdrop Modloader" << 0;
    QTest::newRow("Raindrop") << "Raindrop"
                              << "Raindrop for Snowdrop" << 2;
    QTest::newRow("Raindrop in other case") << "RAINDROP"
                                            << "loader (SNOWDROP engine)" << 2;
    // The description is searched for a substring without regard to word boundaries, so
    // "xsnowdropy" counts.
    QTest::newRow("Raindrop, Snowdrop inside a word") << "raindrop"
                                                      << "xsnowdropy" << 2;
    QTest::newRow("Raindrop without Snowdrop") << "Raindrop"
                                               << "ASI loader" << 0;
    QTest::newRow("Raindrop with a longer product") << "Raindrop Loader"
                                                    << "Snowdrop" << 0;
    QTest::newRow("other product") << "ReShade"
                                   << "Snowdrop" << 0;
    QTest::newRow("nothing") << ""
                             << "" << 0;
}

// The version numbers stay at their defaults, so the kind has to come from the two strings alone.
// Whether a loader is recent enough is decided later, in detection.
void LoaderTest::classify_module() {
    QFETCH(QString, product);
    QFETCH(QString, description);
    QFETCH(int, kind);
    FileVersionInfo info;
    info.product_name = product.toStdU16String();
    info.file_description = description.toStdU16String();
    // The slot has the same name as the function it tests and hides it inside the class; without
    // the qualifier the call would find the slot itself.
    QCOMPARE(int(tolvane::classify_module(info)), kind);
}

// A value is on if it starts with "1" or with "true" in any letter case, and the next character
// ends it: a blank, tab, line break, "#", ";" or the end of the text. "10" fails because "0"
// follows the "1", and "truer" fails in the same way.
void LoaderTest::ini_value_is_true_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("on");

    QTest::newRow("true") << "true" << true;
    QTest::newRow("TRUE") << "TRUE" << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("TRUE, blank and comment") << "TRUE ; keep on" << true;
    QTest::newRow("true#comment") << "true#on" << true;
    QTest::newRow("true;comment") << "true;on" << true;
    QTest::newRow("true, tab") << "true\tx" << true;
    QTest::newRow("true, line end") << "true\r\n" << true;
    QTest::newRow("1, line feed") << "1\nx" << true;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("yes") << "yes" << false;
    QTest::newRow("on") << "on" << false;
    QTest::newRow("empty") << "" << false;
    // The function does not skip leading blanks. Whoever cuts the value out of an INI line must do
    // so first, as the row "EnablePlugins = TRUE # on" in the plugin table requires.
    QTest::newRow("leading blank") << " true" << false;
    QTest::newRow("truer") << "truer" << false;
    QTest::newRow("10") << "10" << false;
    QTest::newRow("comment first") << "#true" << false;
}

void LoaderTest::ini_value_is_true() {
    QFETCH(QString, value);
    QFETCH(bool, on);
    QCOMPARE(tolvane::ini_value_is_true(value.toStdString()), on);
}

// The rows fix the lookup order for each string: the translations listed in the block from last to
// first, then 0409/1200, then 0000/1200. The two strings are looked up separately, and a missing
// string comes back empty.
void LoaderTest::file_version_info_data() {
    QTest::addColumn<Bytes>("block");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("build");

    // Rows built here expect 1, 4 and 2. The 9 in the fourth word has no column and must not turn
    // up in any of them.
    auto info_with = [](std::vector<fixture::StringTable> tables,
                        std::vector<fixture::Translation> translations) {
        VersionInfo info;
        info.file_version = {1, 4, 2, 9};
        info.string_tables = std::move(tables);
        info.translations = std::move(translations);
        return info;
    };
    // Each pair is a language and a code page. Together they select a string table, so 0409 with
    // another code page would be a different table.
    const fixture::Translation en{0x0409, 1200}, neutral{0x0000, 1200}, de{0x0407, 1252},
        fr{0x040C, 1252};

    QTest::newRow("USM module") << usm_info(2, 1, 7).encode() << "Universal Snowdrop Modloader"
                                << "Universal Snowdrop Modloader" << 2 << 1 << 7;
    // Values near the 16-bit limit, each one different, expose swapped halves and sign extension:
    // 0xFFFF must arrive as 65535, not as -1.
    VersionInfo big = usm_info(0xFFFF, 0xFFFE, 0xFFFD);
    big.file_version[3] = 0xFFFC;
    QTest::newRow("version words") << big.encode() << "Universal Snowdrop Modloader"
                                   << "Universal Snowdrop Modloader" << 0xFFFF << 0xFFFE << 0xFFFD;
    // Neither fallback table exists here, so both strings can be found only through the
    // translation list.
    QTest::newRow("German only, Western code page")
        << info_with({{de, {{u"ProductName", u"Raindrop"}, {u"FileDescription", u"Für Snowdrop"}}}},
                     {de})
               .encode()
        << "Raindrop" << QStringLiteral("Für Snowdrop") << 1 << 4 << 2;
    // Both tables are present and listed. French comes last in the list and is asked first, which
    // gives "Last".
    QTest::newRow("own translations, last listed first")
        << info_with({{en, {{u"ProductName", u"First"}}}, {fr, {{u"ProductName", u"Last"}}}},
                     {en, fr})
               .encode()
        << "Last"
        << "" << 1 << 4 << 2;
    QTest::newRow("0409/1200 without a translation list")
        << info_with({{en, {{u"ProductName", u"English"}}}}, {}).encode() << "English"
        << "" << 1 << 4 << 2;
    QTest::newRow("0000/1200 without a translation list")
        << info_with({{neutral, {{u"ProductName", u"Neutral"}}}}, {}).encode() << "Neutral"
        << "" << 1 << 4 << 2;
    // The neutral table is stored first, so a reader that took the first table in the block would
    // return "Neutral".
    QTest::newRow("0409/1200 before 0000/1200")
        << info_with(
               {{neutral, {{u"ProductName", u"Neutral"}}}, {en, {{u"ProductName", u"English"}}}},
               {})
               .encode()
        << "English"
        << "" << 1 << 4 << 2;
    // The German entry in the list leads to no table. That must count as no answer and not end the
    // search.
    QTest::newRow("listed translation without its table")
        << info_with({{en, {{u"ProductName", u"English"}}}}, {de}).encode() << "English"
        << "" << 1 << 4 << 2;
    // German answers for the product name but has no description, so that lookup alone moves on to
    // English. Choosing one table for both strings would leave the description empty.
    QTest::newRow("each string from its own first translation")
        << info_with({{de, {{u"ProductName", u"Deutsch"}}},
                      {en, {{u"ProductName", u"English"}, {u"FileDescription", u"Described"}}}},
                     {de})
               .encode()
        << "Deutsch"
        << "Described" << 1 << 4 << 2;
    // The terminator gives this string a length of one, so it is found and ends the search with an
    // empty result, although an English name exists. The zero-length row further down is the
    // opposite case.
    QTest::newRow("a lone NUL is an answer")
        << info_with({{de, {{u"ProductName", u""}}}, {en, {{u"ProductName", u"English"}}}}, {de})
               .encode()
        << ""
        << "" << 1 << 4 << 2;
    // The explicit count of 10 covers eight letters and two NULs; without it the literal would end
    // at the first NUL and there would be nothing to strip.
    QTest::newRow("trailing NULs removed")
        << info_with({{en, {{u"ProductName", std::u16string(u"Raindrop\0\0", 10)}}}}, {en}).encode()
        << "Raindrop"
        << "" << 1 << 4 << 2;
    // Strings do not depend on the fixed info: the name is still read while the three numbers stay
    // 0.
    VersionInfo bare = info_with({{en, {{u"ProductName", u"No fixed info"}}}}, {});
    bare.has_fixed_info = false;
    QTest::newRow("no fixed info") << bare.encode() << "No fixed info"
                                   << "" << 0 << 0 << 0;
    QTest::newRow("empty block") << Bytes() << ""
                                 << "" << 0 << 0 << 0;

    // root.children: [0] StringFileInfo with the tables in order, [1] VarFileInfo.
    {
        VersionNode root =
            info_with({{de, {{u"ProductName", u"Deutsch"}}}, {en, {{u"ProductName", u"English"}}}},
                      {de})
                .to_node();
        // Path through the tree: StringFileInfo, its first table, which is German, and that
        // table's only string.
        VersionNode& german = root.children[0].children[0].children[0];
        german.value.clear();
        // Value and length are separate fields of the node. With length 0 there is no answer, not
        // even an empty one, so the search goes on to English.
        german.value_length = 0;
        QTest::newRow("zero-length answer falls through")
            << fixture::encode_version_node(root) << "English"
            << "" << 1 << 4 << 2;
    }
    {
        // A string stored as binary counts its bytes, which the lookup takes as characters:
        // twice the bytes would run past the block's end, so the next translation answers.
        VersionNode root = info_with({{en, {{u"ProductName", u"English"}}},
                                      {de, {{u"ProductName", std::u16string(100, u'A')}}}},
                                     {de})
                               .to_node();
        std::swap(root.children[0], root.children[1]); // tables last, the German one at the end
        // After the swap `children[1]` is StringFileInfo and its second table is German. The 100
        // letters take at least 200 bytes; read as a count of characters that means 400 bytes or
        // more, which the rest of the block cannot hold.
        root.children[1].children[1].children[0].text = false;
        QTest::newRow("binary string running past the block")
            << fixture::encode_version_node(root) << "English"
            << "" << 1 << 4 << 2;
    }
}

// Works on the encoded block alone, without a file or PE headers, so a failure here points at the
// version parser.
void LoaderTest::file_version_info() {
    QFETCH(Bytes, block);
    QFETCH(QString, product);
    QFETCH(QString, description);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, build);
    const FileVersionInfo info = file_version_info_from_block(block);
    QCOMPARE(qstring(info.product_name), product);
    QCOMPARE(qstring(info.file_description), description);
    // QCOMPARE wants the same type on both sides, hence the conversion to the int of the columns.
    QCOMPARE(int(info.major), major);
    QCOMPARE(int(info.minor), minor);
    QCOMPARE(int(info.build), build);
}

// Each row breaks one thing in a valid image, going from the outermost header inwards. Offsets
// come from the layout recorded by the builder, so the rows hold even if the fixture places its
// parts elsewhere.
void LoaderTest::damaged_module_data() {
    QTest::addColumn<Damage>("damage");

    // Takes the first recorded resource, which is the version resource because the test adds no
    // other. Inside this function the name hides the helper that makes version numbers.
    auto version = [](PeImage& i) -> const fixture::ResourcePlace& {
        return i.layout.resources.at(0);
    };
    QTest::newRow("empty file") << Damage([](PeImage& i) { i.bytes.clear(); });
    QTest::newRow("text file") << Damage([](PeImage& i) { i.bytes = text("[Settings]\n"); });
    // 64 bytes are exactly the DOS header, so the offset to the PE header can still be read but
    // points past the end.
    QTest::newRow("DOS header only") << Damage([](PeImage& i) { i.bytes.resize(64); });
    QTest::newRow("DOS header: no MZ") << Damage([](PeImage& i) { i.put8(0, 'Z'); });
    // Byte 60 of the DOS header holds the offset of the PE header.
    QTest::newRow("DOS header: PE offset out of range")
        << Damage([](PeImage& i) { i.put32(60, 0x7FFF'FFFF); });
    QTest::newRow("PE header: signature")
        << Damage([](PeImage& i) { i.put8(i.layout.pe_header, 'N'); });
    // The section count is the second word of the file header. 200 sections of 40 bytes each claim
    // a table of 8000 bytes.
    QTest::newRow("file header: section count")
        << Damage([](PeImage& i) { i.put16(i.layout.file_header + 2, 200); });
    // Zero is neither the PE32 nor the PE32+ magic, so the layout of the rest of the optional
    // header is unknown.
    QTest::newRow("optional header: magic")
        << Damage([](PeImage& i) { i.put16(i.layout.optional_header, 0); });
    // A section header has 40 bytes, so the file ends halfway through the second one.
    QTest::newRow("section table cut")
        << Damage([](PeImage& i) { i.bytes.resize(i.layout.section_table + 60); });
    // Data directory 2 describes the resources: the address first, the size four bytes later.
    QTest::newRow("resource directory: address")
        << Damage([](PeImage& i) { i.put32(i.layout.directory(2), 0xFFFF'0000); });
    QTest::newRow("resource directory: size")
        << Damage([](PeImage& i) { i.put32(i.layout.directory(2) + 4, 0xFFFF'FFFF); });
    // The word at offset 14 counts the entries with numeric ids. At 8 bytes each, 65535 entries
    // would need 524280 bytes.
    QTest::newRow("level 1: entry count")
        << Damage([](PeImage& i) { i.put16(i.layout.resource_root + 14, 0xFFFF); });
    QTest::newRow("level 1: offset")
        << Damage([=](PeImage& i) { i.put32(version(i).type_entry + 4, 0xFFFF'FFFF); });
    // The top bit marks a subdirectory and stays set, so the entry keeps its valid form and only
    // the offset, 0x0FFF0000, is out of range.
    QTest::newRow("level 2: offset")
        << Damage([=](PeImage& i) { i.put32(version(i).name_entry + 4, 0x8FFF'0000); });
    // The top bit is clear, as it must be for a data entry; only the offset of 65520 is wrong.
    QTest::newRow("level 3: offset")
        << Damage([=](PeImage& i) { i.put32(version(i).language_entry + 4, 0x0000'FFF0); });
    // Address 16 lies in the headers, before the sections, so it cannot be mapped to a place in
    // the file through the section table.
    QTest::newRow("data entry: address")
        << Damage([=](PeImage& i) { i.put32(version(i).data_entry, 0x10); });
    QTest::newRow("data entry: size")
        << Damage([=](PeImage& i) { i.put32(version(i).data_entry + 4, 0x7FFF'FFFF); });
    // The first 40 bytes of the block hold its header and key with padding, so the cut falls where
    // the fixed info would begin.
    QTest::newRow("file cut inside the version data")
        << Damage([=](PeImage& i) { i.bytes.resize(version(i).data + 40); });
    // The first word of the block is its own length, here larger than the data that the resource
    // entry describes.
    QTest::newRow("version block: root length")
        << Damage([=](PeImage& i) { i.put16(version(i).data, 0xFFFF); });
}

// Whatever level of the file is damaged, the module reads as the empty record and so as
// kind 0, and nothing outside the file is touched.
void LoaderTest::damaged_module() {
    QFETCH(Damage, damage);
    QTemporaryDir dir;
    const fs::path path = path_of(dir) / "version.dll";
    PeImage image =
        PeBuilder()
            .add_section({".text", Bytes(64, 0xC3), fixture::section_code, std::nullopt})
            .add_version_resource(usm_info(2, 0, 0))
            .build();
    fixture::write_file(path, image.bytes);
    // Proves that the undamaged file reads as USM. Without this check a broken fixture would also
    // give the empty record and every row would pass for the wrong reason.
    QCOMPARE(int(tolvane::classify_module(read_file_version_info(path))), int(module_usm));

    damage(image);
    // The damaged bytes go to the same path, so a result remembered by path from the first read
    // would fail the checks below.
    fixture::write_file(path, image.bytes);
    const FileVersionInfo info = read_file_version_info(path);
    // Compares the complete record: strings or numbers picked up before the damage was noticed
    // must not remain in it.
    QVERIFY(info == FileVersionInfo{});
    QCOMPARE(int(tolvane::classify_module(info)), int(module_other));
}

void LoaderTest::module_file_size_limit() {
    QTemporaryDir dir;
    const fs::path path = path_of(dir) / "dinput8.dll";
    fixture::write_file(path, module(usm_info(2, 0, 0)));
    // The limit itself is still allowed, and the zeros behind the image must not disturb the
    // parser.
    fs::resize_file(path, max_module_file_size);
    QCOMPARE(qstring(read_file_version_info(path).product_name),
             QStringLiteral("Universal Snowdrop Modloader"));
    fs::resize_file(path, max_module_file_size + 1);
    // One byte more and the same, otherwise readable module gives the empty record.
    QVERIFY(read_file_version_info(path) == FileVersionInfo{});
    // The raw resource reader keeps the same limit, and a missing file also ends in an empty
    // result, not in an exception.
    QVERIFY(read_version_resource(path).empty());
    QVERIFY(read_version_resource(path_of(dir) / "missing.dll").empty());
}

// Modules are reported in the fixed order of the candidate names, whatever order the folder was
// filled in. A current flag is true as soon as one module of that loader is recent enough.
void LoaderTest::detect_loaders_data() {
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<QStringList>("usm_modules");
    QTest::addColumn<QStringList>("raindrop_modules");
    QTest::addColumn<bool>("usm_current");
    QTest::addColumn<bool>("raindrop_current");

    QTest::newRow("nothing") << Folder{} << QStringList() << QStringList() << false << false;
    // dinput8.dll is created first but listed second. Its 2.1.0 sets the flag although
    // version.dll, checked before it, is only 1.9.0.
    QTest::newRow("table order, current flag set by a later module")
        << Folder{usm("dinput8.dll", 2, 1, 0), usm("version.dll", 1, 9, 0)}
        << QStringList{"version.dll", "dinput8.dll"} << QStringList() << true << false;
    // The reverse case: the old winmm.dll comes after a current module and must leave the flag
    // set.
    QTest::newRow("current flag never cleared")
        << Folder{usm("version.dll", 2, 0, 0), usm("winmm.dll", 1, 9, 9)}
        << QStringList{"version.dll", "winmm.dll"} << QStringList() << true << false;

    // The expected list is built from this array and compared in order, so the array has to follow
    // the search order of the candidates.
    const char* const all[] = {"version.dll",   "dinput8.dll", "winmm.dll",    "dxgi.dll",
                               "d3d11.dll",     "d3d12.dll",   "opengl32.dll", "ReShade64.dll",
                               "ReShade32.dll", "ReShade.dll"};
    Folder every;
    QStringList every_name;
    for (const char* name : all) {
        every.push_back(raindrop(name, 1, 0, 0));
        every_name.append(QString::fromLatin1(name));
    }
    QTest::newRow("all ten names") << every << QStringList() << every_name << false << false;

    QTest::newRow("USM 1.9.9") << Folder{usm("version.dll", 1, 9, 9)} << QStringList{"version.dll"}
                               << QStringList() << false << false;
    QTest::newRow("USM 2.0.0") << Folder{usm("version.dll", 2, 0, 0)} << QStringList{"version.dll"}
                               << QStringList() << true << false;
    // The rule for Raindrop is not a simple minimum: 1.0 counts from build 4 and 1.4 or later
    // counts again, while the versions between them do not. So 1.0.4 is current, but the newer
    // 1.1.5 and 1.3.9 are not.
    const struct {
        const char* name;
        std::uint16_t major, minor, build;
        bool current;
    } raindrop_versions[] = {
        {"Raindrop 0.9.9", 0, 9, 9, false}, {"Raindrop 1.0.3", 1, 0, 3, false},
        {"Raindrop 1.0.4", 1, 0, 4, true},  {"Raindrop 1.0.99", 1, 0, 99, true},
        {"Raindrop 1.1.5", 1, 1, 5, false}, {"Raindrop 1.2.4", 1, 2, 4, false},
        {"Raindrop 1.3.9", 1, 3, 9, false}, {"Raindrop 1.4.0", 1, 4, 0, true},
        {"Raindrop 1.9.0", 1, 9, 0, true},  {"Raindrop 2.0.0", 2, 0, 0, true},
        {"Raindrop 2.0.3", 2, 0, 3, true},
    };
    for (const auto& v : raindrop_versions)
        QTest::newRow(v.name) << Folder{raindrop("dxgi.dll", v.major, v.minor, v.build)}
                              << QStringList() << QStringList{"dxgi.dll"} << false << v.current;
    // Only winmm.dll with 1.0.4 is current, between two modules that are not; all three are still
    // listed.
    QTest::newRow("one current Raindrop among old ones")
        << Folder{raindrop("version.dll", 1, 3, 9), raindrop("winmm.dll", 1, 0, 4),
                  raindrop("d3d11.dll", 1, 0, 3)}
        << QStringList() << QStringList{"version.dll", "winmm.dll", "d3d11.dll"} << false << true;
    QTest::newRow("another product and unreadable files ignored")
        << Folder{other("dxgi.dll", u"ReShade"), file("d3d11.dll", ""), file("d3d12.dll", "MZ"),
                  usm("opengl32.dll", 2, 0, 0)}
        << QStringList{"opengl32.dll"} << QStringList() << true << false;
    // Names are matched without case but reported as spelled in the folder, not as in the
    // candidate list.
    QTest::newRow("names in any letter case, as found")
        << Folder{usm("DINPUT8.DLL", 2, 0, 0), raindrop("reshade64.DLL", 1, 4, 0)}
        << QStringList{"DINPUT8.DLL"} << QStringList{"reshade64.DLL"} << true << true;
    // Where the file system keeps letter case apart, both files exist. The exact spelling wins and
    // the other file is not looked at as a second module, so the USM list stays empty.
    QTest::newRow("the exact name first")
        << Folder{usm("VERSION.DLL", 2, 0, 0), raindrop("version.dll", 1, 4, 0)} << QStringList()
        << QStringList{"version.dll"} << false << true;
    QTest::newRow("raindrop.dll is no candidate")
        << Folder{raindrop("raindrop.dll", 1, 4, 0)} << QStringList() << QStringList() << false
        << false;
    QTest::newRow("a folder named like a candidate")
        << Folder{{"version.dll", {}, 0, true}} << QStringList() << QStringList() << false << false;
}

void LoaderTest::detect_loaders() {
    QFETCH(Folder, folder);
    QFETCH(QStringList, usm_modules);
    QFETCH(QStringList, raindrop_modules);
    QFETCH(bool, usm_current);
    QFETCH(bool, raindrop_current);
    QTemporaryDir dir;
    create(path_of(dir), folder);
    const LoaderDetection detection = tolvane::detect_loaders(path_of(dir));
    QCOMPARE(names(detection.usm_modules), usm_modules);
    QCOMPARE(names(detection.raindrop_modules), raindrop_modules);
    QCOMPARE(detection.usm_current, usm_current);
    QCOMPARE(detection.raindrop_current, raindrop_current);
}

// A missing INI, section or key leaves the plugin on. A key that is present must hold a true
// value, so "yes" or an empty value switches it off. EnableMods, EnablePlugins and the plugin's
// own entry can each do so alone.
void LoaderTest::usm_plugin_disabled_data() {
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<bool>("disabled");

    const FolderEntry loader = usm("dinput8.dll", 2, 0, 0);
    // Takes a view with a length so that a row can put a NUL inside the INI text.
    auto with_ini = [&](std::string_view content) {
        return Folder{loader, file("dinput8.ini", content)};
    };
    QTest::newRow("no INI file") << Folder{loader} << false;
    QTest::newRow("INI without [Plugins]")
        << with_ini("[Settings]\nEnableMods=true\nEnablePlugins=1\n") << false;
    QTest::newRow("EnablePlugins false with a comment")
        << with_ini("[Settings]\nEnableMods=true\nEnablePlugins=false ; off for now\n") << true;
    QTest::newRow("EnablePlugins TRUE with a comment")
        << with_ini("[Settings]\nEnablePlugins = TRUE # on\n") << false;
    QTest::newRow("EnableMods 0") << with_ini("[Settings]\nEnableMods=0\n") << true;
    QTest::newRow("EnableMods yes") << with_ini("[Settings]\nEnableMods=yes\n") << true;
    // The 32 characters are 11 for the section line, 15 for "EnableMods=true", the NUL and 5 for
    // the rest. Without the count the text would stop at the NUL and the " off" behind it would
    // never be tested.
    QTest::newRow("EnableMods true ended by a NUL")
        << with_ini(std::string_view("[Settings]\nEnableMods=true\0 off\n", 32)) << false;
    QTest::newRow("EnablePlugins empty") << with_ini("[Settings]\nEnablePlugins=\n") << true;
    // The plugin's entry is accepted with its file extension, as here, and without it, as in the
    // next row.
    QTest::newRow("plugin switched off by file name")
        << with_ini("[Plugins]\nvelktolvane.asi=false\n") << true;
    QTest::newRow("plugin switched off by name")
        << with_ini("[Plugins]\r\nvelktolvane=0\r\n") << true;
    QTest::newRow("sections and keys without case")
        << with_ini("[plugins]\nVELKTOLVANE.ASI=False\n") << true;
    QTest::newRow("another plugin switched off")
        << with_ini("[Plugins]\nother.asi=false\nvelktolvane.asi=1\n") << false;
    // EnablePlugins counts only under [Settings]; the false value under [Other] has no effect.
    QTest::newRow("switch in another section")
        << with_ini("[Other]\nEnablePlugins=false\n[Settings]\nEnablePlugins=true\n") << false;
    // The INI of the first module allows the plugin and that of the second does not. One refusal
    // is enough, so the check must not stop at the first INI.
    QTest::newRow("the second module's INI")
        << Folder{usm("version.dll", 2, 0, 0), file("version.ini", "[Settings]\nEnableMods=1\n"),
                  loader, file("dinput8.ini", "[Settings]\nEnableMods=off\n")}
        << true;
    QTest::newRow("module and INI in other letter cases")
        << Folder{usm("DInput8.DLL", 2, 0, 0), file("DINPUT8.INI", "[Settings]\nEnableMods=0\n")}
        << true;
    // dxgi.dll is not a USM module, so its INI is not consulted even though it would switch mods
    // off.
    QTest::newRow("INI beside another product's DLL")
        << Folder{other("dxgi.dll", u"Injector"), file("dxgi.ini", "[Settings]\nEnableMods=0\n"),
                  loader}
        << false;
    QTest::newRow("INI beside a Raindrop module")
        << Folder{raindrop("dinput8.dll", 1, 4, 0),
                  file("dinput8.ini", "[Settings]\nEnableMods=0\n")}
        << false;
}

void LoaderTest::usm_plugin_disabled() {
    QFETCH(Folder, folder);
    QFETCH(bool, disabled);
    QTemporaryDir dir;
    create(path_of(dir), folder);
    // The detection must come from the same folder that is passed to the check, since it holds
    // only names relative to it.
    const LoaderDetection detection = tolvane::detect_loaders(path_of(dir));
    QCOMPARE(tolvane::usm_plugin_disabled(path_of(dir), detection), disabled);
}

// The number in front of each name repeats the expected index into `rows`. The numbers also
// reflect precedence: a folder that fits several outcomes gets the lowest.
void LoaderTest::loader_status_data() {
    QTest::addColumn<bool>("empty_path");
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<int>("row");

    QTest::newRow("1: empty path") << true << Folder{} << 1;
    QTest::newRow("1: no game executable") << false << Folder{usm("dinput8.dll", 2, 0, 0)} << 1;
    // A directory with the right name is not a game executable, so the valid USM module beside it
    // does not matter.
    QTest::newRow("1: afop.exe is a folder")
        << false << Folder{{"afop.exe", {}, 0, true}, usm("dinput8.dll", 2, 0, 0)} << 1;
    QTest::newRow("2: USM and Raindrop")
        << false << Folder{game_exe, usm("version.dll", 2, 0, 0), raindrop("dxgi.dll", 1, 4, 0)}
        << 2;
    // Both loaders are outdated, yet the conflict is reported and not the update.
    QTest::newRow("2: old USM and old Raindrop")
        << false << Folder{game_exe, usm("version.dll", 1, 9, 0), raindrop("winmm.dll", 1, 0, 3)}
        << 2;
    // Two USM modules are a conflict even when one is current. Raindrop has no such rule, as the
    // row with two Raindrop modules shows.
    QTest::newRow("3: USM 1.9 and USM 2.1")
        << false << Folder{game_exe, usm("version.dll", 1, 9, 0), usm("dinput8.dll", 2, 1, 0)} << 3;
    QTest::newRow("4: EnablePlugins false with a comment")
        << false
        << Folder{game_exe, usm("dinput8.dll", 2, 0, 0),
                  file("dinput8.ini", "[Settings]\nEnablePlugins=false ; not yet\n")}
        << 4;
    QTest::newRow("4: Tolvane switched off")
        << false
        << Folder{game_exe, usm("version.dll", 2, 3, 0),
                  file("version.ini", "[Plugins]\nvelktolvane.asi=0\n")}
        << 4;
    QTest::newRow("5: USM 2.0.0 as dinput8.dll, INI without [Plugins]")
        << false
        << Folder{game_exe, usm("dinput8.dll", 2, 0, 0),
                  file("dinput8.ini", "[Settings]\nEnableMods=true\nEnablePlugins=true\n")}
        << 5;
    QTest::newRow("5: with afop_plus.exe")
        << false << Folder{file("afop_plus.exe", "MZ"), usm("version.dll", 3, 0, 0)} << 5;
    QTest::newRow("5: another product's dxgi.dll beside USM")
        << false << Folder{game_exe, usm("version.dll", 2, 0, 0), other("dxgi.dll", u"ReShade")}
        << 5;
    QTest::newRow("6: Raindrop 1.0.4")
        << false << Folder{game_exe, raindrop("dxgi.dll", 1, 0, 4)} << 6;
    QTest::newRow("6: Raindrop 1.4.0")
        << false << Folder{game_exe, raindrop("version.dll", 1, 4, 0)} << 6;
    {
        // Built by hand because the helper takes no table or language. The name is reachable only
        // through the listed 0407/1252 translation, and the German description still contains
        // "Snowdrop".
        VersionInfo german;
        german.file_version = {1, 4, 0, 0};
        german.string_tables.push_back(
            {{0x0407, 1252},
             {{u"FileDescription", u"ASI-Lader f\u00FCr Snowdrop-Spiele"},
              {u"ProductName", u"Raindrop"}}});
        german.translations.push_back({0x0407, 1252});
        QTest::newRow("6: German-only Raindrop, code page 1252")
            << false << Folder{game_exe, {"dinput8.dll", module(german)}} << 6;
    }
    QTest::newRow("6: two Raindrop modules, one current")
        << false
        << Folder{game_exe, raindrop("version.dll", 1, 3, 9), raindrop("dxgi.dll", 1, 4, 1)} << 6;
    QTest::newRow("7: USM 1.9 alone")
        << false << Folder{game_exe, usm("version.dll", 1, 9, 0)} << 7;
    QTest::newRow("8: Raindrop 1.3.9")
        << false << Folder{game_exe, raindrop("dxgi.dll", 1, 3, 9)} << 8;
    QTest::newRow("8: Raindrop 1.0.3")
        << false << Folder{game_exe, raindrop("dxgi.dll", 1, 0, 3)} << 8;
    QTest::newRow("9: no module") << false << Folder{game_exe} << 9;
    QTest::newRow("9: raindrop.dll alone")
        << false << Folder{game_exe, raindrop("raindrop.dll", 1, 4, 0)} << 9;
    QTest::newRow("9: another product only")
        << false << Folder{game_exe, other("dxgi.dll", u"ReShade")} << 9;
    QTest::newRow("9: empty file") << false << Folder{game_exe, file("version.dll", "")} << 9;
    QTest::newRow("9: no MZ") << false << Folder{game_exe, file("version.dll", "PE garbage")} << 9;
    // A well-formed image without version data gives the empty record, so it counts as another
    // product and not as an error.
    QTest::newRow("9: PE without a version resource")
        << false
        << Folder{game_exe,
                  {"version.dll",
                   PeBuilder()
                       .add_section({".text", Bytes(16, 0xC3), fixture::section_code, std::nullopt})
                       .build()
                       .bytes}}
        << 9;
    FolderEntry huge = usm("dinput8.dll", 2, 0, 0);
    // `create` pads the file to one byte over the limit. Without the padding this USM 2.0.0 module
    // would lead to row 5.
    huge.size = max_module_file_size + 1;
    QTest::newRow("9: USM module of 64 MiB + 1 byte") << false << Folder{game_exe, huge} << 9;
}

void LoaderTest::loader_status() {
    QFETCH(bool, empty_path);
    QFETCH(Folder, folder);
    QFETCH(int, row);
    QTemporaryDir dir;
    create(path_of(dir), folder);
    // The empty path replaces the temporary folder in the call; the folder itself is still
    // created.
    const LoaderStatus status = tolvane::loader_status(empty_path ? fs::path() : path_of(dir));
    const Row& expected = rows[row];
    // A placeholder stands for the absent loader, so that both sides compare as text and a failure
    // shows which one was missing.
    QCOMPARE(QString::fromStdString(status.loader.value_or("<none>")),
             QString::fromStdString(expected.loader.value_or("<none>")));
    // The message is held as UTF-8; decoding it any other way would garble the middle dot in rows
    // 5 and 6.
    QCOMPARE(QString::fromUtf8(status.message), expected.message);
    QCOMPARE(status.offer_downloads, expected.offer_downloads);
}

// Runs the tests with a core application, so no display is needed. The class is declared in a
// source file, so its generated meta-object code has to be included below.
QTEST_GUILESS_MAIN(LoaderTest)
#include "tst_loader.moc"
