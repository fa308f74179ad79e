/*
 * Runs the server's command line: the word after the program name picks a command, which parses
 * its own arguments, does its work and prints the outcome to `out`. Publishing judges its input
 * first, puts files into the store under a guard that takes them out again on failure, and adds
 * the database record last. Withdrawing goes the other way, the record first and then the files no
 * record names. Both hold one lock in the file store meanwhile. Failures travel as exceptions up
 * to the dispatcher, which turns them into a message on `err` and an exit code.
 */
#include "commands.h"

#include "config.h"
#include "file_store.h"
#include "formats.h"
#include "http_server.h"
#include "platform/keys.h"
#include "platform/lock_file.h"
#include "protocol/launcher_image.h"
#include "protocol/version.h"
#include "release_payload.h"
#include "secrets.h"
#include "storage_factory.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

namespace tolvane::server {

namespace fs = std::filesystem;

namespace {

// 256 MiB, that is 256 * 1024 * 1024. The refusal in command_publish_launcher spells the number
// out in its text, so the two have to change together.
constexpr std::uint64_t max_launcher_size = 268435456; // what the launcher accepts
// Signed 64-bit, so a day count multiplied by it is worked out in 64 bits: the longest validity
// accepted, 3650 days, gives 315,360,000 seconds.
constexpr std::int64_t seconds_per_day = 24 * 60 * 60;

// A command's usage was wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// toStdString yields UTF-8, so the length limits applied to the result count bytes, not
// characters: "é" counts as 2.
std::string text(const QString& value) {
    return value.toStdString();
}

fs::path path_argument(const QString& value) {
    return fs::path(value.toStdString());
}

// Parses the command's own arguments (after the command name). `positional` names the
// required positional arguments, for the usage text and the count check.
void parse(QCommandLineParser& parser, const QStringList& arguments, const QString& command,
           const QStringList& positional) {
    // Reads "-port 80" as "--port 80" instead of as the four short options p, o, r and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const QString& name : positional)
        parser.addPositionalArgument(name, name);
    // {velk-server, init, DIR} becomes {velk-server, DIR}. Index 1 exists because run_command has
    // already turned away argument lists shorter than two.
    QStringList full = arguments;
    full.removeAt(1); // the command name: QCommandLineParser wants the program first
    // parse() hands a failure back, where QCommandLineParser::process() would print it and end the
    // program itself; throwing keeps the message and the exit code with run_command.
    if (!parser.parse(full))
        throw UsageError(text(parser.errorText()));
    // The count must match exactly, so too many arguments fail as well as too few. The commands
    // rely on this when they index positionalArguments() without a check of their own.
    if (parser.positionalArguments().size() != positional.size())
        throw UsageError("usage: velk-server " + text(command) + " " +
                         text(positional.join(QLatin1Char(' '))));
}

// Plain printable UTF-8 of 1 to `limit` bytes, without control characters.
bool plain_text(const std::string& value, std::size_t limit) {
    // The limit is in bytes of UTF-8. An empty value fails here too, so callers need no separate
    // test for a missing name.
    if (value.empty() || value.size() > limit || !QByteArray::fromStdString(value).isValidUtf8())
        return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        // char may be signed, and then the bytes of a non-ASCII letter are negative: 0xC3, the
        // first byte of "é", would be -61, fall below 0x20 and be refused as a control character.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Turns a version that read_version cannot read into a PublishError. Some callers want only this
// refusal and drop the result, as publish-release and publish-product do.
Version checked_version(const std::string& version) {
    const auto parsed = read_version(version);
    if (!parsed)
        throw PublishError("Invalid version \"" + version +
                           "\": use major.minor.patch, each 0 to 65535 without leading zeros.");
    return *parsed;
}

// The configured seal key as the launcher holds it, a 411-byte public-key blob.
std::vector<std::uint8_t> seal_key_blob(const ServerConfig& config) {
    if (config.launcher_seal_key.empty())
        throw PublishError("No launcher seal key is configured: set launcher_seal_key in "
                           "server.json to the PEM file of the seal's public key.");
    const fs::path file = config.resolve(config.launcher_seal_key);
    // The stream is not tested: a file that cannot be opened gives gcount() 0 and so an empty
    // text, which goes on to the key parser like other content. At most 65,537 bytes are read,
    // however large the file is.
    std::ifstream in(file, std::ios::binary);
    std::string pem(64 * 1024 + 1, '\0');
    in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    pem.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::uint8_t> blob;
    try {
        // A key that does not parse leaves `blob` empty, so the size test below reports it with
        // the same message as a key of another length.
        blob = platform::rsa_public_key_blob(pem);
    } catch (const std::runtime_error&) {
    }
    if (blob.size() != seal_key_blob_size)
        throw PublishError("The launcher seal key " + file.string() +
                           " is not a 3072-bit RSA public key (PEM).");
    return blob;
}

// A launcher update must be what the launcher will accept: a seal that verifies with the
// configured key, and a version block that names this product and the version published.
void check_launcher_executable(const fs::path& stored, const Version& version,
                               const std::vector<std::uint8_t>& key) {
    // The whole file is held in memory, and the form, the seal and the version are all judged from
    // these same bytes rather than from repeated reads of the file.
    const auto bytes = read_sealed_file(stored);
    if (!bytes)
        throw PublishError("The launcher executable cannot be read.");
    const auto form = executable_form_of(*bytes);
    if (!form)
        throw PublishError("The launcher executable is neither a PE nor an ELF file.");
    // The seal comes before the version block, so a version is read only out of an image whose
    // seal has verified with the configured key.
    if (check_seal(*bytes, *form, key) != SealResult::valid)
        throw PublishError("The launcher's seal does not verify with the configured launcher "
                           "seal key.");
    Version sealed;
    try {
        // Whatever the reader objects to is passed on as the reason of a PublishError, so the
        // operator sees why the block was refused.
        sealed = launcher_image_version(*bytes, *form, key);
    } catch (const std::runtime_error& error) {
        throw PublishError(std::string("The launcher's version block is refused: ") + error.what());
    }
    // Must match in all three numbers: publishing an executable whose block says 1.3.9 as 1.4.0
    // ends with "names 1.3.9, not 1.4.0".
    if (sealed != version)
        throw PublishError("The launcher's version block names " + std::to_string(sealed.major) +
                           "." + std::to_string(sealed.minor) + "." + std::to_string(sealed.patch) +
                           ", not " + std::to_string(version.major) + "." +
                           std::to_string(version.minor) + "." + std::to_string(version.patch) +
                           ".");
}

fs::path checked_input_file(const QString& argument) {
    // Made absolute so the messages below show the full path, whatever folder the command was
    // started from.
    const fs::path file = fs::absolute(path_argument(argument));
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw PublishError("No such file: " + file.string());
    // file_size runs first and sets `error`. On failure it returns the largest uintmax_t rather
    // than 0, so the comparison alone would let an unreadable size through; `|| error` stops it.
    if (fs::file_size(file, error) == 0 || error)
        throw PublishError("The file is empty: " + file.string());
    return file;
}

// Commands take a user's name, while the storage calls for grants, tokens and codes take
// `user.id`. This is the step between them, and an unknown name ends the command before anything
// is written.
UserRecord checked_user(Storage& storage, const std::string& name) {
    const auto user = storage.find_user(name);
    if (!user)
        throw PublishError("No such user: " + name + ". Add it with velk-server add-user.");
    return *user;
}

// Nothing that signs a disabled user in is made: its token would be refused by every call.
void refuse_disabled(Storage& storage, const UserRecord& user) {
    // Kept apart from checked_user because only mint-token and mint-code need it: grant and revoke
    // take a disabled user without this check.
    if (storage.user_disabled(user.id))
        throw PublishError(user.name + " is disabled, so it cannot sign in.");
}

// The fallback is returned as it is; the range below applies only to a value given on the command
// line.
unsigned days_option(const QCommandLineParser& parser, const QString& name, unsigned fallback) {
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    // toUInt clears `ok` for text, negative numbers and values too large for an unsigned, so "-1"
    // and "ten" fail through `ok`, while 0 and 3651 fail through the range.
    const unsigned days = parser.value(name).toUInt(&ok);
    if (!ok || days == 0 || days > 3650)
        throw UsageError("--" + text(name) + " takes a number of days from 1 to 3650.");
    return days;
}

// Removes files added to the store unless the publish that added them went through, and
// only while no record names them.
class StoredFilesGuard {
public:
    // Holds references only, so the store and the storage must outlive the guard. In the publish
    // commands both belong to a DataFolder declared before it.
    StoredFilesGuard(FileStore& store, Storage& records)
        : store_(store)
        , records_(records) {}
    // Runs on every way out of a publish, exceptions included. The try block sits inside the loop
    // so that trouble with one file does not keep the others from being removed, and so that a
    // std::exception does not leave the destructor during unwinding, which would end the program.
    ~StoredFilesGuard() {
        if (kept_)
            return;
        for (const std::string& sha256 : added_) {
            try {
                // The storage is asked again at this moment, since a file that a record names must
                // stay even though this publish failed. The result of remove() is dropped because
                // a destructor has no caller to report it to.
                if (!records_.file_in_use(sha256))
                    static_cast<void>(store_.remove(sha256));
            } catch (const std::exception&) {
                // Unsure whether it is named: an unnamed file left over costs only space.
            }
        }
    }
    // A copy would hold the same digests, and its destructor could remove files that the other
    // guard had been told to keep.
    StoredFilesGuard(const StoredFilesGuard&) = delete;
    StoredFilesGuard& operator=(const StoredFilesGuard&) = delete;

    // Remembers a file only if this call put it into the store. One that was there before is not
    // this publish's to remove, so a failure leaves it in place.
    StoredFile add(const fs::path& file) {
        StoredFile stored = store_.add(file);
        if (stored.added)
            added_.push_back(stored.sha256);
        return stored;
    }
    // Call it only once the database record has been added. Before that, the guard's removal is
    // what cleans up after a failure.
    void keep() { kept_ = true; }

private:
    FileStore& store_;
    Storage& records_;
    // SHA-256 digests of the files this guard added; the store and the storage both look files up
    // by them.
    std::vector<std::string> added_;
    bool kept_ = false;
};

// Writes a file atomically; `secret` makes it readable by the owner only.
void write_file(const fs::path& path, const std::string& content, bool secret) {
    // Makes missing folders on the way, such as tls/ on the first dev-cert.
    fs::create_directories(path.parent_path());
    // QSaveFile writes to a temporary file and renames it over the target in commit(). If this
    // function throws earlier, the file that was at `path` stays as it was.
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + path.string() + ".");
    // Set on the open temporary file before any content goes in, so a private key is not first
    // written under wider permissions and narrowed later.
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // commit() is reached only after a complete write, because || stops at the first failure. A
    // short write therefore does not replace the old file.
    if (file.write(content.data(), static_cast<qint64>(content.size())) !=
            static_cast<qint64>(content.size()) ||
        !file.commit())
        throw std::runtime_error("Cannot write " + path.string() + ".");
}

// --listen and --port, where a command takes them, override the configuration.
void apply_listen_options(const QCommandLineParser& parser, ServerConfig& config) {
    // Changes the configuration in memory only. init writes the changed values to server.json
    // afterwards; serve uses them for that one run.
    if (parser.isSet(QStringLiteral("listen")))
        config.listen_address = text(parser.value(QStringLiteral("listen")));
    if (parser.isSet(QStringLiteral("port"))) {
        bool ok = false;
        const unsigned port = parser.value(QStringLiteral("port")).toUInt(&ok);
        // Without the upper bound the cast below would wrap: 70000 would become port 4464. Port 0
        // is accepted.
        if (!ok || port > 65535)
            throw UsageError("--port takes a number from 0 to 65535.");
        config.port = static_cast<std::uint16_t>(port);
    }
}

// ---- the data folder's work area and publish lock --------------------------------------

// Work entries in tmp/ are "work-NAME" folders, each with a "work-NAME.lock" beside it that
// its command holds while it runs. An entry whose lock nobody holds belongs to a command that
// was killed; entries without a lock file are older leftovers. Both are removed.
void remove_stale_work(const fs::path& staging) {
    // Errors go into this variable instead of being thrown: clearing leftovers is housekeeping,
    // and a leftover that cannot be removed should not stop the command.
    std::error_code error;
    if (!fs::is_directory(staging, error))
        return;
    // The names are collected before anything is deleted, because what a directory_iterator shows
    // of entries removed during the walk is unspecified.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(staging, error))
        entries.push_back(entry.path());
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // The length test leaves out a file called just ".lock". Stripping its suffix would give
        // an empty name, and `staging / ""` is the work area itself, so remove_all would clear the
        // folders of running commands as well.
        if (name.size() > 5 && name.ends_with(".lock")) {
            // Getting the lock shows that no command holds it any more. "work-ab.lock" then leads
            // to the folder "work-ab", which is removed while the lock is still held; if the lock
            // cannot be had, folder and lock file are left alone.
            if (auto lock = platform::acquire_lock_file(entry)) {
                fs::remove_all(staging / name.substr(0, name.size() - 5), error);
                lock->release();
            }
            continue;
        }
        // Spares the folder of a running command, which has its lock file beside it. The folder
        // may also be gone already, removed through its lock earlier in this loop; remove_all on a
        // missing path does nothing.
        if (!fs::exists(staging / (name + ".lock"), error))
            fs::remove_all(entry, error);
    }
}

// A command's own folder in tmp/, removed when it ends; a kill leaves it to the next command.
class WorkArea {
public:
    explicit WorkArea(const fs::path& staging) {
        fs::create_directories(staging);
        // A random UUID in its Id128 form, 32 hex digits without braces or hyphens, so commands
        // running at the same time get different folders.
        const std::string name = "work-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
        // The lock is taken before the folder is made. The other way round, remove_stale_work in
        // another command could meet the folder without a lock file and delete it as a leftover.
        lock_ = platform::acquire_lock_file(staging / (name + ".lock"));
        if (!lock_)
            throw PublishError("Cannot make a work folder in " + staging.string() + ".");
        path_ = staging / name;
        fs::create_directories(path_);
    }
    ~WorkArea() {
        // The error_code overload keeps a failed removal from throwing out of the destructor. What
        // remains is cleared by a later command's remove_stale_work.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        // lock_ goes after the folder, so nobody sees the folder without its lock
    }
    // Each WorkArea removes its folder, so two owners of one path would pull it from under each
    // other. Deleting the copy also leaves no implicit move: the object stays where it was built.
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    const fs::path& path() const { return path_; }

private:
    std::optional<platform::LockFile> lock_;
    fs::path path_;
};

// Publishing and withdrawing take the file store one at a time, so a failing publish cannot
// remove a file that an overlapping one has just come to rely on. The lock lies in the store's
// folder, so publish commands on every machine that shares it take turns.
platform::LockFile publish_lock(const ServerConfig& config) {
    // The steady clock is used for the deadline, so setting the system time neither shortens nor
    // stretches the wait.
    constexpr auto patience = std::chrono::minutes(10);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Needed before the first attempt: the lock file lies in this folder, which may not exist yet.
    fs::create_directories(config.files_dir());
    const fs::path path = config.files_dir() / "publish.lock";
    while (true) {
        // Moved out to the caller, whose variable decides how long the lock is held. It has to
        // stay in scope until the last change to the store is done.
        if (auto lock = platform::acquire_lock_file(path))
            return std::move(*lock);
        // Looked at after a failed attempt, so the lock is tried at least once. With a pause of
        // 100 ms between attempts, ten minutes allow about 6000 of them.
        if (std::chrono::steady_clock::now() >= deadline)
            throw PublishError("Another publish or withdrawal has held " + path.string() +
                               " for ten minutes.");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- init -----------------------------------------------------------------------------

int command_init(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("listen"), QStringLiteral("Listen address."), QStringLiteral("address")},
         {QStringLiteral("port"), QStringLiteral("Port."), QStringLiteral("port")},
         {QStringLiteral("base-path"), QStringLiteral("Base path."), QStringLiteral("path")},
         {QStringLiteral("public-url"), QStringLiteral("Public API root."), QStringLiteral("url")},
         {QStringLiteral("launcher-seal-key"),
          QStringLiteral("PEM public key that launcher seals verify with."),
          QStringLiteral("file")}});
    parse(parser, arguments, QStringLiteral("init"), {QStringLiteral("DATA_DIR")});
    const fs::path data_dir = fs::absolute(path_argument(parser.positionalArguments()[0]));

    ServerConfig config;
    config.data_dir = data_dir;
    std::error_code error;
    // server.json is the last thing init writes, so its presence means that an earlier init
    // finished. Running init again then only brings the database up to date.
    if (fs::exists(config.config_file(), error)) {
        // This path writes no configuration, so the options would be dropped without a word;
        // refusing them tells the operator where to make the change.
        if (parser.isSet(QStringLiteral("listen")) || parser.isSet(QStringLiteral("port")) ||
            parser.isSet(QStringLiteral("base-path")) ||
            parser.isSet(QStringLiteral("public-url")) ||
            parser.isSet(QStringLiteral("launcher-seal-key")))
            throw UsageError("The data folder exists already; edit its server.json instead.");
        const int version = migrate_storage(load_config(data_dir));
        out << "The data folder " << data_dir.string() << " is up to date (schema " << version
            << ").\n";
        return 0;
    }

    apply_listen_options(parser, config);
    if (parser.isSet(QStringLiteral("base-path")))
        config.base_path = text(parser.value(QStringLiteral("base-path")));
    if (parser.isSet(QStringLiteral("public-url")))
        config.public_url = text(parser.value(QStringLiteral("public-url")));
    if (parser.isSet(QStringLiteral("launcher-seal-key"))) {
        // Made absolute, so the path kept in server.json does not depend on the folder init was
        // started from.
        config.launcher_seal_key =
            fs::absolute(path_argument(parser.value(QStringLiteral("launcher-seal-key"))));
        // Called for its exceptions only. A missing or unsuitable key is reported here, before
        // anything has been created on disk.
        seal_key_blob(config);
    }
    validate_config(config);

    // Also what makes the clean-up below acceptable: since the folder was missing or empty at this
    // point, everything found in it after a failure came from this run.
    if (fs::exists(data_dir, error) && !fs::is_empty(data_dir, error))
        throw PublishError("The folder " + data_dir.string() +
                           " is not empty and holds no server.json.");
    // Remembered before create_directories, because afterwards the two cases look alike. A folder
    // the operator had made is emptied on failure but kept.
    const bool made_folder = !fs::exists(data_dir, error);
    try {
        fs::create_directories(data_dir);
        // `replace` sets exactly these permissions, the owner's alone, whatever the umask or an
        // existing folder had. It comes before the database and the configuration are put inside.
        fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(config.files_dir());
        fs::create_directories(config.staging_dir());
        // The database comes before server.json. With the order reversed, a process killed in
        // between would leave a folder that the next init takes for a finished one.
        migrate_storage(config);
        write_file(config.config_file(), config_json(config), false);
    } catch (...) {
        // Leave no half-made data folder behind.
        if (made_folder)
            fs::remove_all(data_dir, error);
        else
            for (const auto& entry : fs::directory_iterator(data_dir, error))
                fs::remove_all(entry.path(), error);
        throw;
    }
    out << "Made the data folder " << data_dir.string() << " (schema " << storage_schema_version()
        << "). Add a certificate with velk-server dev-cert " << data_dir.string()
        << " or name yours in server.json.\n";
    return 0;
}

// ---- dev-cert -------------------------------------------------------------------------

int command_dev_cert(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("days"), QStringLiteral("Validity."), QStringLiteral("days")});
    parse(parser, arguments, QStringLiteral("dev-cert"), {QStringLiteral("DATA_DIR")});
    const ServerConfig config = load_config(path_argument(parser.positionalArguments()[0]));
    const unsigned days = days_option(parser, QStringLiteral("days"), 365);
    // Done here by hand because this command does not build a DataFolder, which would do it but
    // would also open the database. Certificates need only the configuration.
    remove_stale_work(config.staging_dir());

    // Everything is generated in memory before the first file is written, so a failure to generate
    // leaves the present certificate files untouched.
    const platform::DevCertificates made = platform::make_dev_certificates(days);
    const fs::path ca_file = config.data_dir / "tls" / "ca.pem";
    // Only the private key is written as secret. The places of key and certificate come from the
    // configuration, while the CA certificate goes to tls/ca.pem in the data folder.
    write_file(config.resolve(config.private_key), made.server_private_key_pem, true);
    write_file(config.resolve(config.certificate), made.server_certificate_pem, false);
    write_file(ca_file, made.ca_certificate_pem, false);
    // Prints nothing but the absolute path, so a script can take the output as it is.
    out << fs::absolute(ca_file).string() << '\n';
    return 0;
}

// ---- serve ----------------------------------------------------------------------------

int command_serve(const QStringList& arguments, std::ostream& out, std::ostream& err) {
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("listen"), QStringLiteral("Listen address."), QStringLiteral("address")},
         {QStringLiteral("port"), QStringLiteral("Port."), QStringLiteral("port")}});
    parse(parser, arguments, QStringLiteral("serve"), {QStringLiteral("DATA_DIR")});
    ServerConfig config = load_config(path_argument(parser.positionalArguments()[0]));
    apply_listen_options(parser, config);
    // Checked after the options are applied, since an address or port from the command line has
    // not been through load_config.
    validate_config(config);
    open_storage(config); // refuses an outdated schema before listening
    remove_stale_work(config.staging_dir());

    // The callback is given a port rather than reading config.port, and prints the one it is
    // given.
    serve(config, err, [&](std::uint16_t port) {
        const bool v6 = config.listen_address.find(':') != std::string::npos;
        // Ends with std::endl for its flush: the server goes on running, and a program reading the
        // output through a pipe would otherwise not see the line while it waits.
        out << "listening on https://" << (v6 ? "[" : "") << config.listen_address
            << (v6 ? "]" : "") << ":" << port << config.base_path << std::endl;
    });
    return 0;
}

// ---- migrate --------------------------------------------------------------------------

// Creates or updates the configured database's tables; `serve` refuses a database that this
// has not brought to the program's schema. Safe to run from several machines at once.
int command_migrate(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("migrate"), {QStringLiteral("DATA_DIR")});
    const ServerConfig config = load_config(path_argument(parser.positionalArguments()[0]));
    // Goes straight to migrate_storage and not through DataFolder, whose open_storage refuses an
    // outdated schema, the very state this command is run to change.
    const int version = migrate_storage(config);
    out << "The " << (config.storage == "postgresql" ? "PostgreSQL" : "SQLite")
        << " database is at schema " << version << ".\n";
    return 0;
}

// ---- publishing -----------------------------------------------------------------------

struct DataFolder {
    explicit DataFolder(const QString& argument)
        : config(load_config(path_argument(argument)))
        , opened(open_storage(config))
        , storage(*opened)
        , files(config.files_dir()) {
        // Runs before the command makes a WorkArea of its own, and comes last, so it happens only
        // once the configuration and the database have opened.
        remove_stale_work(config.staging_dir());
    }
    // Members are initialised in the order declared here: `opened` needs `config`, `storage`
    // refers to what `opened` owns, and `files` takes its folder from `config`. Reordering them
    // would use a member before it exists.
    ServerConfig config;
    std::unique_ptr<Storage> opened;
    Storage& storage;
    LocalFileStore files;
};

// What a publish works with: the file store held for it, and a work area for the archive's
// unpacked files.
struct Publishing {
    explicit Publishing(DataFolder& data)
        : lock(publish_lock(data.config))
        , work(data.config.staging_dir()) {}
    // Declared before `work`, so the lock is taken first and given up last: a publish that waits
    // for its turn has no work folder yet, and the folder is removed before the next publish
    // starts.
    platform::LockFile lock;
    WorkArea work;
};

int command_publish_release(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("full-download-only"),
                      QStringLiteral("Offer no plugin-only update: the manifest answers 404.")});
    parse(parser, arguments, QStringLiteral("publish-release"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("CHANNEL"), QStringLiteral("VERSION"),
           QStringLiteral("ARCHIVE")});
    const QStringList args = parser.positionalArguments();
    DataFolder data(args[0]);
    const std::string channel = text(args[1]);
    const std::string version = text(args[2]);
    // Compared exactly, so "Free" is refused.
    if (channel != "free" && channel != "paid")
        throw PublishError("The channel must be \"free\" or \"paid\", not \"" + channel + "\".");
    // Only the refusal matters here. The text itself goes on to form the release's id.
    checked_version(version);
    Publishing publishing(data);
    // Asked with the publish lock held, so another publish that takes the same lock cannot add
    // this version between the question and add_release below.
    if (data.storage.release_version_exists(version))
        throw PublishError("Version " + version + " is already published.");
    const fs::path input = checked_input_file(args[3]);
    const fs::path sevenzip = find_sevenzip(data.config.sevenzip);

    // Unpacked and stored from one copy in the work area (removed on every path): the
    // archive stored is the archive judged and whose manifest is served, whatever happens to
    // the original meanwhile.
    fs::create_directories(publishing.work.path() / "input");
    // The copy keeps its file name and gets a folder of its own, so an archive called "payload"
    // does not collide with the folder it is unpacked into.
    const fs::path archive = publishing.work.path() / "input" / input.filename();
    fs::copy_file(input, archive);
    const fs::path payload_dir = publishing.work.path() / "payload";
    fs::create_directories(payload_dir);
    extract_archive(sevenzip, archive, payload_dir);
    const ReleasePayload payload = inspect_payload(payload_dir);

    // Declared after `publishing` and therefore destroyed before it: if the publish fails, the
    // added files are removed while the publish lock is still held.
    StoredFilesGuard stored(data.files, data.storage);
    const StoredFile archive_file = stored.add(archive);
    const StoredFile plugin_file = stored.add(payload.plugin);

    ReleaseRecord release;
    // withdraw-release builds the same id from the version to find the record, so the prefix must
    // stay equal in both places.
    release.id = "tolvane-" + version;
    release.channel = channel;
    release.version = version;
    release.archive_sha256 = archive_file.sha256;
    release.archive_size = archive_file.size;
    release.plugin_sha256 = plugin_file.sha256;
    release.plugin_size = plugin_file.size;
    // Without a manifest every launcher downloads the whole archive, for a release whose shared
    // files are unchanged but which must not be installed by replacing the plugin alone.
    if (!parser.isSet(QStringLiteral("full-download-only")))
        release.manifest = manifest_body(plugin_file.sha256, plugin_file.size, archive_file.sha256,
                                         payload.assets);
    release.published_at = unix_now();
    // Measured before the record is added, so an oversized manifest fails the publish instead of
    // being served later. With --full-download-only the manifest is empty and passes.
    if (release.manifest.size() > max_api_body)
        throw PublishError("The release's manifest would exceed 1 MiB; the archive has too "
                           "many files.");
    // The catalog is built as it would be with this release in it and measured, while refusing is
    // still possible without touching the database.
    std::vector<ReleaseRecord> catalog = data.storage.list_releases(true);
    catalog.push_back(release);
    if (catalog_body(catalog).size() > max_api_body)
        throw PublishError("The catalog would exceed 1 MiB.");

    // The earlier look for the version covers only publishers that share the lock. The storage has
    // the last word, and its conflict is reported like other refusals.
    try {
        data.storage.add_release(release);
    } catch (const ConflictError& conflict) {
        throw PublishError(conflict.what());
    }
    // From here the record names both files, so the guard must not remove them. Nothing between
    // add_release and this line may throw.
    stored.keep();
    out << "Published " << release.id << " (" << channel << "): " << release.archive_size
        << " bytes, SHA-256 " << release.archive_sha256 << ", plugin " << release.plugin_size
        << " bytes, " << payload.assets.size() << " other files"
        << (release.manifest.empty() ? ", full downloads only.\n" : ".\n");
    return 0;
}

int command_publish_product(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("filename"), QStringLiteral("Offered file name."), QStringLiteral("name")});
    parse(parser, arguments, QStringLiteral("publish-product"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("ID"), QStringLiteral("NAME"),
           QStringLiteral("VERSION"), QStringLiteral("ZIP")});
    const QStringList args = parser.positionalArguments();
    DataFolder data(args[0]);

    // Anchored, so the whole id must match: one leading letter or digit and up to 63 more
    // characters, 64 in all. "piano-2" passes; "-piano" and "Piano" do not.
    static const QRegularExpression id_pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9-]{0,63}")));
    const std::string id = text(args[1]);
    const std::string name = text(args[2]);
    const std::string version = text(args[3]);
    if (!id_pattern.match(args[1]).hasMatch())
        throw PublishError("The product id must be 1 to 64 lower-case letters, digits and "
                           "hyphens, starting with a letter or digit.");
    if (!plain_text(name, 200))
        throw PublishError("The product name must be 1 to 200 bytes of text without control "
                           "characters.");
    checked_version(version);
    Publishing publishing(data);
    const fs::path zip = checked_input_file(args[4]);
    // Without --filename the archive's own name is offered, and it has to pass the same tests as
    // one that was typed in.
    const std::string filename = parser.isSet(QStringLiteral("filename"))
                                     ? text(parser.value(QStringLiteral("filename")))
                                     : zip.filename().string();
    // Both kinds of slash are refused whatever system the server runs on, since the name is meant
    // for a client's disk. On Windows a colon would also name a drive or an alternate data stream.
    const bool bare = plain_text(filename, 255) &&
                      filename.find_first_of("/\\:") == std::string::npos && filename != "." &&
                      filename != "..";
    // The length test has to come before substr: for a name shorter than 4 bytes `size() - 4`
    // would wrap round and substr would throw. It also refuses a bare ".zip", while "kit.ZIP"
    // passes because the comparison is made in lower case.
    if (!bare || filename.size() <= 4 ||
        QString::fromStdString(filename.substr(filename.size() - 4)).toLower() !=
            QLatin1String(".zip"))
        throw PublishError("The offered file name must be a bare name ending in .zip, without "
                           "\":\": \"" +
                           filename + "\".");
    if (data.storage.product_version_exists(id, version))
        throw PublishError("Version " + version + " of " + id + " is already published.");
    test_zip_archive(find_sevenzip(data.config.sevenzip), zip);

    StoredFilesGuard stored(data.files, data.storage);
    const StoredFile file = stored.add(zip);
    ProductRecord product;
    product.product_id = id;
    product.name = name;
    product.version = version;
    product.filename = filename;
    product.sha256 = file.sha256;
    product.size = file.size;
    product.published_at = unix_now();

    // The product list names the newest version of each product; it must stay below 1 MiB.
    std::vector<ProductRecord> listed = data.storage.latest_products();
    // Looks for the entry this version would replace, so that the list measured below holds one
    // entry for the product and not two.
    const auto same = std::find_if(listed.begin(), listed.end(),
                                   [&](const ProductRecord& p) { return p.product_id == id; });
    // An older version than the one listed leaves the list as it is. Versions are compared parsed,
    // since as text "1.10.0" would sort before "1.9.0". Dereferencing read_version relies on
    // recorded versions being readable, which checked_version ensures for those published here.
    if (same == listed.end())
        listed.push_back(product);
    else if (*read_version(same->version) < *read_version(version))
        *same = product;
    // The body is measured with the configured base path and public URL, as both are part of what
    // the list is built from.
    const ApiUrls urls(data.config.base_path, data.config.public_url);
    if (products_body(listed, urls).size() > max_api_body)
        throw PublishError("The product list would exceed 1 MiB.");

    try {
        product.key = data.storage.add_product(product);
    } catch (const ConflictError& conflict) {
        throw PublishError(conflict.what());
    }
    stored.keep();
    out << "Published " << id << " " << version << " as " << filename << ": " << product.size
        << " bytes, SHA-256 " << product.sha256 << ".\n";
    return 0;
}

int command_publish_launcher(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("publish-launcher"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("VERSION"), QStringLiteral("EXECUTABLE")});
    const QStringList args = parser.positionalArguments();
    DataFolder data(args[0]);
    const std::string version = text(args[1]);
    const Version parsed = checked_version(version);
    // The version and the seal key are checked before Publishing is built, so a wrong setting
    // shows at once and not after a wait of up to ten minutes for the lock.
    const std::vector<std::uint8_t> key = seal_key_blob(data.config);
    Publishing publishing(data);
    if (data.storage.find_launcher(version))
        throw PublishError("Launcher version " + version + " is already published.");
    const fs::path executable = checked_input_file(args[2]);
    std::error_code error;
    // Tested before the copy, so an oversized file is not copied first. If the size cannot be
    // read, file_size returns the largest uintmax_t, which ends in this refusal too.
    if (fs::file_size(executable, error) > max_launcher_size)
        throw PublishError("A launcher update may be at most 268,435,456 bytes.");

    // Judged as a copy in the work area, which is what gets stored: the bytes checked are
    // the bytes served, whatever happens to the original meanwhile.
    const fs::path copy = publishing.work.path() / "launcher";
    fs::copy_file(executable, copy);
    check_launcher_executable(copy, parsed, key);

    StoredFilesGuard stored(data.files, data.storage);
    const StoredFile file = stored.add(copy);
    // The first size test looked at the original, before the copy was taken. This one goes by the
    // size the store reports for what it actually holds.
    if (file.size == 0 || file.size > max_launcher_size)
        throw PublishError("The executable changed while it was being published.");
    LauncherRecord launcher;
    launcher.version = version;
    launcher.sha256 = file.sha256;
    launcher.size = file.size;
    launcher.published_at = unix_now();
    try {
        data.storage.add_launcher(launcher);
    } catch (const ConflictError& conflict) {
        throw PublishError(conflict.what());
    }
    stored.keep();
    out << "Published launcher " << version << ": " << launcher.size << " bytes, SHA-256 "
        << launcher.sha256 << ".\n";
    return 0;
}

// ---- accounts -------------------------------------------------------------------------

int command_add_user(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("add-user"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("NAME")});
    DataFolder data(parser.positionalArguments()[0]);
    const std::string name = text(parser.positionalArguments()[1]);
    // The limit is in bytes: 100 ASCII letters fill it, and so do 50 letters such as "é".
    if (!plain_text(name, 100))
        throw PublishError("A user name is 1 to 100 bytes of text without control characters.");
    try {
        data.storage.add_user(name, unix_now());
    } catch (const ConflictError& conflict) {
        throw PublishError(conflict.what());
    }
    out << "Added the user " << name << ".\n";
    return 0;
}

int command_grant(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("days"), QStringLiteral("Validity."), QStringLiteral("days")},
         {QStringLiteral("remove"), QStringLiteral("Take the right away.")}});
    parse(parser, arguments, QStringLiteral("grant"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("USER")});
    DataFolder data(parser.positionalArguments()[0]);
    const UserRecord user = checked_user(data.storage, text(parser.positionalArguments()[1]));
    if (parser.isSet(QStringLiteral("remove"))) {
        // The two contradict each other, so the command refuses the pair rather than ignore one of
        // them.
        if (parser.isSet(QStringLiteral("days")))
            throw UsageError("--remove takes no --days.");
        if (!data.storage.remove_grant(user.id, "paid"))
            throw PublishError(user.name + " has no grant of the paid channel.");
        out << user.name << " no longer has the paid channel.\n";
        return 0;
    }
    // Stays empty without --days, which grants the channel with no end date.
    std::optional<std::int64_t> expires;
    const std::int64_t now = unix_now();
    // The fallback of 0 is not reached, as the option is known to be set. With `now` at
    // 1,700,000,000, "--days 30" adds 2,592,000 seconds and gives 1,702,592,000.
    if (parser.isSet(QStringLiteral("days")))
        expires = now + days_option(parser, QStringLiteral("days"), 0) * seconds_per_day;
    data.storage.set_grant(user.id, "paid", expires, now);
    out << user.name << " has the paid channel"
        << (expires ? " for " + text(parser.value(QStringLiteral("days"))) + " days" : "") << ".\n";
    return 0;
}

int command_mint_token(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("days"), QStringLiteral("Validity."), QStringLiteral("days")});
    parse(parser, arguments, QStringLiteral("mint-token"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("USER")});
    DataFolder data(parser.positionalArguments()[0]);
    const UserRecord user = checked_user(data.storage, text(parser.positionalArguments()[1]));
    refuse_disabled(data.storage, user);
    // Without --days the configured lifetime applies, and days_option passes it through without
    // its 1 to 3650 check.
    const unsigned days =
        days_option(parser, QStringLiteral("days"), data.config.token_lifetime_days);
    const std::string token = new_token();
    const std::int64_t now = unix_now();
    // Stored before the token is printed, so a storage failure does not show the operator a token
    // that was never recorded. revoke finds it again through the same secret_hash.
    data.storage.add_token(user.id, secret_hash(token), now, now + days * seconds_per_day);
    // The token itself is shown once, here; the database keeps only its hash.
    out << token << '\n';
    return 0;
}

// A login code, what a chat bot or a shop hands a user to paste into the launcher instead of
// signing in through the browser: single use, and valid for --minutes (30 unless told).
int command_mint_code(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("minutes"), QStringLiteral("Validity."), QStringLiteral("minutes")});
    parse(parser, arguments, QStringLiteral("mint-code"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("USER")});
    // Settled before the DataFolder is built, so a wrong --minutes fails without opening the
    // database.
    std::int64_t minutes = 30;
    if (parser.isSet(QStringLiteral("minutes"))) {
        bool ok = false;
        // Kept in 64 bits for the sum below. The upper limit is 7 * 24 * 60 = 10080 minutes, and
        // the default of 30 adds 1800 seconds to `now`.
        minutes = parser.value(QStringLiteral("minutes")).toUInt(&ok);
        if (!ok || minutes == 0 || minutes > 10080)
            throw UsageError("--minutes takes a number of minutes from 1 to 10080 (a week).");
    }
    DataFolder data(parser.positionalArguments()[0]);
    const UserRecord user = checked_user(data.storage, text(parser.positionalArguments()[1]));
    refuse_disabled(data.storage, user);
    const std::string code = new_login_code();
    const std::int64_t now = unix_now();
    data.storage.add_login_code(login_code_hash(code), user.id, "operator", now,
                                now + minutes * 60);
    // Shown once, here; the database keeps only its hash.
    out << code << '\n';
    return 0;
}

int command_revoke(const QStringList& arguments, std::ostream& out, std::istream& in) {
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("user"), QStringLiteral("Every token of the user."),
          QStringLiteral("name")},
         {QStringLiteral("token"), QStringLiteral("One token, read from the standard input.")}});
    parse(parser, arguments, QStringLiteral("revoke"), {QStringLiteral("DATA_DIR")});
    const bool by_user = parser.isSet(QStringLiteral("user"));
    // The two flags being equal covers both mistakes at once: neither option given, and both
    // given.
    if (by_user == parser.isSet(QStringLiteral("token")))
        throw UsageError("usage: velk-server revoke DATA_DIR --user NAME | --token "
                         "(the token on the standard input)");
    DataFolder data(parser.positionalArguments()[0]);
    const std::int64_t now = unix_now();
    if (by_user) {
        const UserRecord user =
            checked_user(data.storage, text(parser.value(QStringLiteral("user"))));
        // A user without tokens is not an error: the command reports "Revoked 0 tokens" and
        // succeeds, unlike --token, which fails when nothing matches.
        const int count = data.storage.revoke_user_tokens(user.id, now);
        out << "Revoked " << count << " token" << (count == 1 ? "" : "s") << " of " << user.name
            << ".\n";
        return 0;
    }
    // Read from the standard input so the token never shows in a process list.
    std::string token;
    // Takes the first line only, without its line feed. At the end of input `token` stays empty
    // and is refused below.
    std::getline(in, token);
    // Removes the carriage return of a Windows line ending and spaces pasted along at the end.
    // Leading spaces stay, and is_token_text judges the text with them.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (!is_token_text(token))
        throw PublishError("The standard input holds no token.");
    // Only the hash is looked up, as the database does not hold the token. One message serves all
    // the reasons for a miss.
    if (!data.storage.revoke_token(secret_hash(token), now))
        throw PublishError("That token is unknown, expired or already revoked.");
    out << "Revoked the token.\n";
    return 0;
}

// ---- inspecting and withdrawing -------------------------------------------------------

std::string utc_time(std::int64_t seconds) {
    // Always in UTC, whatever the machine's time zone: 1,700,000,000 gives 2023-11-14T22:13:20Z.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
        .toStdString();
}

int command_list(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("list"), {QStringLiteral("DATA_DIR")});
    DataFolder data(parser.positionalArguments()[0]);
    // One record a line, fields separated by tabs, the kind first.
    for (const ReleaseRecord& release : data.storage.list_releases(true))
        out << "release\t" << release.version << '\t' << release.channel << '\t'
            << release.archive_size << '\t' << release.archive_sha256 << '\t'
            << utc_time(release.published_at) << '\n';
    // publish-product and add-user refuse control characters in names, tabs included, so a name
    // they recorded cannot shift the columns. A new free-text field needs the same check.
    for (const ProductRecord& product : data.storage.list_products())
        out << "product\t" << product.product_id << '\t' << product.version << '\t' << product.name
            << '\t' << product.filename << '\t' << product.size << '\t' << product.sha256 << '\t'
            << utc_time(product.published_at) << '\n';
    for (const LauncherRecord& launcher : data.storage.list_launchers())
        out << "launcher\t" << launcher.version << '\t' << launcher.size << '\t' << launcher.sha256
            << '\t' << utc_time(launcher.published_at) << '\n';
    for (const UserSummary& user : data.storage.list_users()) {
        // "-" stands for no grant, "paid" for one without an end, and "paid until" with a time for
        // one that expires.
        std::string grant = "-";
        if (user.paid)
            grant = user.paid_until ? "paid until " + utc_time(*user.paid_until) : "paid";
        out << "user\t" << user.user.name << '\t' << (user.disabled ? "disabled" : "enabled")
            << '\t' << grant << '\n';
    }
    return 0;
}

// Removes the stored bytes that no record names any more; says what it did, and fails (the
// record is gone by then) when some could not be removed.
void release_files(DataFolder& data, const std::vector<std::string>& digests, std::ostream& out) {
    // A record may name the same digest twice. Without this list the second round would try to
    // remove a file that the first has just removed.
    std::vector<std::string> seen;
    bool failed = false;
    for (const std::string& sha256 : digests) {
        if (std::find(seen.begin(), seen.end(), sha256) != seen.end())
            continue;
        seen.push_back(sha256);
        // Call this function only after the record has been removed, or that record would itself
        // count as a user of the file. The caller also holds the publish lock, so a publish cannot
        // come to rely on the file between this question and the removal.
        if (data.storage.file_in_use(sha256)) {
            out << "Kept " << sha256 << ": another record still names it.\n";
            continue;
        }
        // A non-zero error_code means failure. It is noted and the loop goes on, so one stubborn
        // file does not leave the rest behind.
        if (const std::error_code error = data.files.remove(sha256)) {
            out << "Could not remove " << sha256 << ": " << error.message() << ".\n";
            failed = true;
            continue;
        }
        out << "Removed " << sha256 << ".\n";
    }
    // Thrown after all digests were tried. Repeating the withdrawal would not help, since the
    // record is gone and the command would stop at "is not published".
    if (failed)
        throw PublishError("The record is withdrawn, but some of its stored files could not be "
                           "removed; remove them from the file store by hand.");
}

int command_withdraw_release(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("withdraw-release"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("VERSION")});
    DataFolder data(parser.positionalArguments()[0]);
    const std::string version = text(parser.positionalArguments()[1]);
    checked_version(version);
    // Held to the end of the function, over both the removal of the record and release_files.
    const platform::LockFile lock = publish_lock(data.config);
    // Hands back the removed record, the last place where the digests of its files can be read.
    const auto release = data.storage.remove_release("tolvane-" + version);
    if (!release)
        throw PublishError("Version " + version + " is not published.");
    out << "Withdrew " << release->id << ".\n";
    release_files(data, {release->archive_sha256, release->plugin_sha256}, out);
    return 0;
}

int command_withdraw_product(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("withdraw-product"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("ID"), QStringLiteral("VERSION")});
    const QStringList args = parser.positionalArguments();
    DataFolder data(args[0]);
    const std::string id = text(args[1]);
    const std::string version = text(args[2]);
    const platform::LockFile lock = publish_lock(data.config);
    // An id or version that is malformed gets no message of its own: it matches no record and is
    // reported as not published.
    const auto product = data.storage.remove_product(id, version);
    if (!product)
        throw PublishError("Version " + version + " of " + id + " is not published.");
    out << "Withdrew " << id << " " << version << ".\n";
    release_files(data, {product->sha256}, out);
    return 0;
}

int command_withdraw_launcher(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("withdraw-launcher"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("VERSION")});
    DataFolder data(parser.positionalArguments()[0]);
    const std::string version = text(parser.positionalArguments()[1]);
    const platform::LockFile lock = publish_lock(data.config);
    // Taken out of the database before its file goes, so there is no moment at which a record
    // names bytes already removed.
    const auto launcher = data.storage.remove_launcher(version);
    if (!launcher)
        throw PublishError("Launcher version " + version + " is not published.");
    out << "Withdrew launcher " << version << ".\n";
    release_files(data, {launcher->sha256}, out);
    return 0;
}

int command_disable_user(const QStringList& arguments, std::ostream& out) {
    QCommandLineParser parser;
    parse(parser, arguments, QStringLiteral("disable-user"),
          {QStringLiteral("DATA_DIR"), QStringLiteral("NAME")});
    DataFolder data(parser.positionalArguments()[0]);
    const UserRecord user = checked_user(data.storage, text(parser.positionalArguments()[1]));
    // False means that nothing changed, so disabling twice is reported as an error. No command
    // here enables a user again.
    if (!data.storage.disable_user(user.id))
        throw PublishError(user.name + " is disabled already.");
    out << "Disabled " << user.name << ": its tokens no longer work.\n";
    return 0;
}

// Written by hand, apart from the dispatch in run_command and the parsers: a new command or option
// has to be added here as well.
constexpr const char* usage =
    "usage: velk-server COMMAND DATA_DIR ...\n"
    "  init DATA_DIR [--listen ADDRESS] [--port N] [--base-path PATH] [--public-url URL]\n"
    "       [--launcher-seal-key PUBLIC.pem]\n"
    "  dev-cert DATA_DIR [--days N]\n"
    "  migrate DATA_DIR\n"
    "  serve DATA_DIR [--listen ADDRESS] [--port N]\n"
    "  publish-release DATA_DIR free|paid VERSION ARCHIVE [--full-download-only]\n"
    "  publish-product DATA_DIR ID NAME VERSION ZIP [--filename NAME]\n"
    "  publish-launcher DATA_DIR VERSION EXECUTABLE\n"
    "  add-user DATA_DIR NAME\n"
    "  grant DATA_DIR USER [--days N] [--remove]\n"
    "  mint-token DATA_DIR USER [--days N]\n"
    "  mint-code DATA_DIR USER [--minutes N]\n"
    "  revoke DATA_DIR --user NAME | --token (read from the standard input)\n"
    "  list DATA_DIR\n"
    "  withdraw-release DATA_DIR VERSION\n"
    "  withdraw-product DATA_DIR ID VERSION\n"
    "  withdraw-launcher DATA_DIR VERSION\n"
    "  disable-user DATA_DIR NAME\n";

} // namespace

// Returns the exit code: 0 when the command succeeded, 1 when it failed, 2 when the command line
// itself was wrong.
int run_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                std::istream& in) {
    // The program's name and a command are the least that is needed; parse() relies on this when
    // it removes the entry at index 1.
    if (arguments.size() < 2) {
        err << usage;
        return 2;
    }
    const QString command = arguments[1];
    try {
        // Names are compared exactly, case included. Each command gets the full argument list and
        // strips the command name itself.
        if (command == QLatin1String("init"))
            return command_init(arguments, out);
        if (command == QLatin1String("dev-cert"))
            return command_dev_cert(arguments, out);
        if (command == QLatin1String("migrate"))
            return command_migrate(arguments, out);
        if (command == QLatin1String("serve"))
            return command_serve(arguments, out, err);
        if (command == QLatin1String("publish-release"))
            return command_publish_release(arguments, out);
        if (command == QLatin1String("publish-product"))
            return command_publish_product(arguments, out);
        if (command == QLatin1String("publish-launcher"))
            return command_publish_launcher(arguments, out);
        if (command == QLatin1String("add-user"))
            return command_add_user(arguments, out);
        if (command == QLatin1String("grant"))
            return command_grant(arguments, out);
        if (command == QLatin1String("mint-token"))
            return command_mint_token(arguments, out);
        if (command == QLatin1String("mint-code"))
            return command_mint_code(arguments, out);
        if (command == QLatin1String("revoke"))
            return command_revoke(arguments, out, in);
        if (command == QLatin1String("list"))
            return command_list(arguments, out);
        if (command == QLatin1String("withdraw-release"))
            return command_withdraw_release(arguments, out);
        if (command == QLatin1String("withdraw-product"))
            return command_withdraw_product(arguments, out);
        if (command == QLatin1String("withdraw-launcher"))
            return command_withdraw_launcher(arguments, out);
        if (command == QLatin1String("disable-user"))
            return command_disable_user(arguments, out);
        err << "velk-server: unknown command " << text(command) << "\n" << usage;
        return 2;
    } catch (const UsageError& error) {
        // This handler must stand before the one for std::exception: UsageError derives from it,
        // and the general handler would catch it first and return 1 instead of 2.
        err << "velk-server " << text(command) << ": " << error.what() << '\n';
        return 2;
    } catch (const std::exception& error) {
        // A PublishError lands here, and so do errors from the file system and the database that
        // derive from std::exception. Their what() is shown to the operator as it is.
        err << "velk-server " << text(command) << ": " << error.what() << '\n';
        return 1;
    }
}

} // namespace tolvane::server
