// Saved connections (list, save with host keys or a cloud-drive sign-in, delete), the connection
// test and the folder listing of a connection.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/engines/sign_in.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

#include <chrono>
#include <exception>
#include <functional>

namespace av::backup_commands {
namespace {

using plans::Connection;
using plans::ConnectionKind;
using plans::SyncData;
using plans::SyncStore;

// What save and test receive from the page. An `id` ties the input to a saved connection. `secret`
// matters for the kinds with a typed password or key, `sign_in_id` for the cloud drives, whose
// token waits on this side under that id. Later steps overwrite parts of `kind`: set_account fills
// in who signed in, pin_host_keys the SFTP keys.
struct ConnectionInput {
    std::optional<std::string> id;
    std::string name;
    ConnectionKind kind;
    std::optional<std::string> secret;
    std::optional<std::string> sign_in_id;
};

// A missing key and a JSON null both give nullopt. An empty string stays an empty string, so
// callers that read it as "not given" have to test for that themselves.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return decode_value<std::string>(*it);
}

// Only the shape is checked here: `name` and `kind` must be present, the rest may be absent.
// Trimming, length and field rules follow in the commands, so the result is not yet fit to be
// stored.
ConnectionInput read_connection_input(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct ConnectionInput");
    ConnectionInput input;
    input.id = optional_text(value, "id");
    auto name = value.find("name");
    if (name == value.end()) throw DecodeFailure{"missing field `name`"};
    input.name = decode_value<std::string>(*name);
    auto kind = value.find("kind");
    if (kind == value.end()) throw DecodeFailure{"missing field `kind`"};
    input.kind = plans::read_record<ConnectionKind>(*kind);
    input.secret = optional_text(value, "secret");
    input.sign_in_id = optional_text(value, "sign_in_id");
    return input;
}

// Splits the two ways to a secret: these kinds use a sign-in token, the others what the user
// typed. provider_of and account_of rely on this having been true.
bool is_cloud(const ConnectionKind& kind) {
    return std::holds_alternative<plans::OnedriveKind>(kind) || std::holds_alternative<plans::GoogleDriveKind>(kind);
}

// Call only after is_cloud: any kind other than OneDrive comes out as Google Drive.
backup::Provider provider_of(const ConnectionKind& kind) {
    return std::holds_alternative<plans::OnedriveKind>(kind) ? backup::Provider::OneDrive
                                                             : backup::Provider::GoogleDrive;
}

// A variant holds one alternative, so at most one branch runs and `account` is moved from only
// once. Other kinds stay untouched.
void set_account(ConnectionKind& kind, std::string account, bool read_only) {
    if (auto* od = std::get_if<plans::OnedriveKind>(&kind)) od->account = std::move(account), od->read_only = read_only;
    if (auto* gd = std::get_if<plans::GoogleDriveKind>(&kind))
        gd->account = std::move(account), gd->read_only = read_only;
}

// For cloud kinds only: std::get throws std::bad_variant_access on a kind that is neither of the
// two.
std::pair<std::string, bool> account_of(const ConnectionKind& kind) {
    if (auto* od = std::get_if<plans::OnedriveKind>(&kind)) return {od->account, od->read_only};
    const auto& gd = std::get<plans::GoogleDriveKind>(kind);
    return {gd.account, gd.read_only};
}

// "SHA256:<unpadded base64 of the key blob's digest>" of each known-hosts line, as ssh-keygen -l shows it.
std::vector<std::string> host_key_fingerprints(const std::optional<std::string>& host_keys) {
    // Lines that cannot be read are left out rather than reported, so the result may hold fewer
    // entries than the text has lines.
    std::vector<std::string> out;
    if (!host_keys) return out;
    LineReader lines(*host_keys);
    while (auto read = lines.next()) {
        const auto line = *read;
        auto first = line.find(' ');
        // With "h ssh-ed25519 AAAA note", `first` is 1 and `second` is 13: the key type is the 11
        // characters between them and the blob starts at 14. Without a first space `second`
        // becomes npos as well, so the one test below covers both cases.
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        auto blob64 = line.substr(second + 1);
        // Cuts off a trailing comment. Without one, find gives npos and substr keeps the whole
        // rest.
        blob64 = blob64.substr(0, blob64.find(' '));
        auto blob = base64_decode(blob64, {.padding = Base64Padding::Required});
        if (!blob) continue;
        // OpenSSH's form: standard base64 of the raw digest without its padding.
        auto encoded = base64_encode(sha256_digest(*blob));
        while (encoded.ends_with('=')) encoded.pop_back();
        // The digest has 32 bytes, so its base64 form has 44 characters with one "=", and 43
        // remain. The key type goes in front, as in "ssh-ed25519 SHA256:...".
        out.push_back(std::string(line.substr(first + 1, second - first - 1)) + " SHA256:" + encoded);
    }
    return out;
}

// The stored connection for the page, with its pinned keys' fingerprints.
Json connection_json(const Connection& connection) {
    Json out = plans::to_json(connection);
    Json prints = Json::array();
    if (auto* sftp = std::get_if<plans::SftpKind>(&connection.kind))
        for (auto& p : host_key_fingerprints(sftp->host_keys)) prints.push_back(std::move(p));
    // Set for every kind, so the page can count on an array. It is empty for kinds other than SFTP
    // and when no keys are saved.
    out["host_key_fingerprints"] = std::move(prints);
    return out;
}

// Keeps the saved SFTP keys when host and port are unchanged, else scans the host. A server that
// shows no key is refused: no session, test or save, goes ahead without pinned keys.
rt::awaitable<void> pin_host_keys(ConnectionKind& kind, const std::optional<Connection>& existing) {
    auto* sftp = std::get_if<plans::SftpKind>(&kind);
    if (!sftp) co_return;
    if (existing) {
        auto* old = std::get_if<plans::SftpKind>(&existing->kind);
        // Host and port are compared exactly as they stand. Any difference, a former kind other
        // than SFTP or a record without keys leads to a new scan.
        if (old && old->host == sftp->host && old->port == sftp->port && old->host_keys) {
            // Both ways through this function overwrite `host_keys`, so keys sent along by the
            // page never count.
            sftp->host_keys = old->host_keys;
            co_return;
        }
    }
    sftp->host_keys = co_await backup::scan_host_keys(sftp->host, sftp->port);
    if (!sftp->host_keys)
        throw AppError::sync("The server " + std::string(trim_white_space(sftp->host)) + " port " +
                             std::to_string(sftp->port) +
                             " did not show its host key. Check the address and port and that its SSH server runs, "
                             "then save again.");
}

rt::awaitable<Json> list_connections_command(App& app, CommandArgs) {
    auto& service = sync_service(app);
    // The lambda returns a copy of the list, so the keyring calls in the loop work on that copy
    // and not inside the store read.
    auto connections = co_await read_store(service, [](const SyncData& data) { return data.connections; });
    Json out = Json::array();
    for (const auto& c : connections) {
        Json view = connection_json(c);
        // Tells the page whether a secret is stored, not what it is.
        view["has_secret"] = co_await has_secret(service, connection_secret_name(c.id));
        out.push_back(std::move(view));
    }
    co_return out;
}

// Goes from checks to outside steps to writes: input, sign-in and host keys first, then the
// keyring, the store last. A refusal in the early steps leaves both as they were, and a failed
// store write is followed by putting the keyring back.
rt::awaitable<Json> save_connection_command(App& app, CommandArgs args) {
    auto input = args.required_with("input", read_connection_input);
    auto& service = sync_service(app);
    auto existing = co_await connections::saved_connection(service, input.id);
    auto name = checked_connection_name(input.name);
    plans::validate_connection_input(input.kind);
    // An empty secret means "not changed": nothing is written to the keyring below, and an edited
    // connection keeps its saved one.
    std::optional<std::string> secret = input.secret && !input.secret->empty() ? input.secret : std::nullopt;

    if (is_cloud(input.kind)) {
        // A cloud drive's secret can only be the token of a sign-in, so anything typed is dropped.
        secret.reset();
        if (input.sign_in_id) {
            auto sign_in = backup::sign_ins(app).take(*input.sign_in_id);
            if (!sign_in) throw AppError::sync("The sign-in expired. Sign in again.");
            // Checked before set_account, so a Google account cannot end up in a OneDrive
            // connection.
            if (sign_in->provider != provider_of(input.kind))
                throw AppError::sync("The sign-in is for a different service.");
            set_account(input.kind, sign_in->account, sign_in->read_only);
            secret = sign_in->token;
        } else {
            // Without a new sign-in only a saved connection of the same kind can go on. index()
            // tells the variant's alternatives apart, so turning a OneDrive connection into a
            // Google Drive one needs a sign-in.
            if (!existing || existing->kind.index() != input.kind.index())
                throw AppError::sync("Sign in before saving this connection.");
            auto [account, read_only] = account_of(existing->kind);
            // Account and read-only flag come from the saved record, not from the page. `secret`
            // stays empty, so the stored token is left alone.
            set_account(input.kind, account, read_only);
        }
    }
    // Comes before the writes: a server that shows no key ends the command with keyring and store
    // unchanged.
    co_await pin_host_keys(input.kind, existing);

    const auto now = unix_now_secs();
    Connection connection;
    // The keyring entry's name is built from this id, so an edit must keep it or the saved secret
    // would no longer be found.
    connection.id = existing ? existing->id : new_uuid_v4();
    connection.name = name;
    connection.kind = input.kind;
    connection.created_at = existing ? existing->created_at : now;
    connection.updated_at = now;
    const auto secret_name = connection_secret_name(connection.id);
    std::optional<std::string> replaced;
    // Read before it is overwritten, since this is the only copy from which the old secret can be
    // put back if the store write fails.
    if (secret && existing) replaced = co_await read_secret(service, secret_name);
    if (secret) co_await store_secret(service, secret_name, *secret);
    // Captures a copy, because `connection` is still needed for the answer at the end.
    auto save = [connection](SyncStore& store) { plans::store_save_connection(store, connection); };
    // C++ does not allow co_await inside a catch handler, and undoing the keyring change has to
    // await. The exception is therefore kept here and dealt with after the handler.
    std::exception_ptr failed;
    try {
        co_await service.with_store_async(std::move(save));
    } catch (const AppError&) {
        failed = std::current_exception();
    }
    if (failed) {
        // The connection was not saved: neither is its secret.
        if (secret && replaced)
            co_await store_secret(service, secret_name, *replaced);
        else if (secret)
            co_await delete_secret_quietly(service, secret_name);
        // The caller gets the store's own failure, once the keyring is back to its earlier state.
        std::rethrow_exception(failed);
    }
    runs::emit_sync_changed(app);
    co_return connection_json(connection);
}

rt::awaitable<Json> delete_connection_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto& service = sync_service(app);
    auto remove = [id](SyncStore& store) { plans::store_delete_connection(store, id); };
    // The record goes first: if the store change throws, the secret is still there for the
    // connection that remains.
    co_await service.with_store_async(std::move(remove));
    co_await delete_secret_quietly(service, connection_secret_name(id));
    runs::emit_sync_changed(app);
    co_return Json();
}

// One "lsf --dirs-only" of a remote's folder, within 90 seconds; the folder names or the engine's
// failure for the step "Opening <folder>".
// `on_token` replaces the saving of a renewed sign-in token in the keyring.
rt::awaitable<Json> list_remote_folders(plans::SyncService& service, const backup::RcloneEngine& engine,
                                        runs::PlaceRemote remote,
                                        std::function<void(const std::string&, const std::string&)> on_token = {}) {
    // Copied before `remote` is moved into the context. The arguments and the failure message both
    // need it.
    auto path = remote.path;
    auto context = runs::rclone_context_for(service, engine, std::move(remote), std::nullopt);
    // Only a given callback replaces the one the context came with.
    if (on_token) context.on_token = std::move(on_token);
    // After "--" rclone reads the path as a path even if it starts with a dash. The 20 seconds
    // limit the connecting alone, within the 90 seconds of the whole run.
    std::vector<std::string> args = {"lsf", "--dirs-only", "--use-json-log", "--contimeout", "20s", "--", path};
    auto output = co_await backup::run_rclone_for(context, std::move(args), std::chrono::seconds(90));
    if (!output.success)
        throw AppError::sync(backup::describe_engine_failure(output, "Opening " + backup::strip_remote_name(path)));
    Json out = Json::array();
    for (auto& name : folder_names_without_archive(output.stdout_bytes)) out.push_back(std::move(name));
    co_return out;
}

rt::awaitable<Json> list_folders_command(App& app, CommandArgs args) {
    auto connection_id = args.required<std::string>("connectionId");
    auto path = args.required<std::string>("path");
    auto& service = sync_service(app);
    auto engine = backup::locate_rclone(service.data_dir());
    // Works from a saved connection's id, unlike the test below, which also takes input not saved
    // yet.
    plans::Place place = plans::ConnectionFolder{connection_id, path};
    auto remote =
        co_await runs::place_remote(std::string(runs::kDestinationRemote), app, service, engine, place, false);
    co_return co_await list_remote_folders(service, engine, std::move(remote));
}

// Tries the connection as save would use it, without saving the record. A cloud drive runs on a
// fresh sign-in's token or on the saved one, other kinds on the typed or saved secret. All of them
// end in one folder listing, whose success is the test.
rt::awaitable<Json> test_connection_command(App& app, CommandArgs args) {
    auto input = args.required_with("input", read_connection_input);
    auto& service = sync_service(app);
    auto existing = co_await connections::saved_connection(service, input.id);
    std::optional<std::string> token;
    // A sign-in that is not found is no error yet: the cloud branch then falls back to the saved
    // connection.
    if (input.sign_in_id)
        if (auto sign_in = backup::sign_ins(app).peek(*input.sign_in_id)) token = sign_in->token;

    Connection probe;
    std::optional<std::string> secret;
    if (is_cloud(input.kind)) {
        if (token) {
            // A connection not saved yet has no id, so "probe" stands in for it in the remote's
            // token record.
            probe.id = existing ? existing->id : "probe";
            probe.name = input.name;
            probe.kind = input.kind;
            plans::validate_connection_input(probe.kind);
            secret = token;
        } else {
            if (!existing || existing->kind.index() != input.kind.index()) throw AppError::sync("Sign in first.");
            // Starts from the saved record, which carries account and read-only flag, and takes
            // only the drive choice from the page. Another drive can so be tested before it is
            // saved.
            probe = *existing;
            if (auto* od = std::get_if<plans::OnedriveKind>(&probe.kind)) {
                const auto& sent = std::get<plans::OnedriveKind>(input.kind);
                od->drive_id = sent.drive_id, od->drive_type = sent.drive_type, od->drive_name = sent.drive_name;
            } else {
                auto& gd = std::get<plans::GoogleDriveKind>(probe.kind);
                const auto& sent = std::get<plans::GoogleDriveKind>(input.kind);
                gd.shared_drive_id = sent.shared_drive_id, gd.shared_drive_name = sent.shared_drive_name;
            }
            secret = co_await read_secret(service, connection_secret_name(existing->id));
        }
    } else {
        auto trimmed = trim_white_space(input.name);
        std::size_t characters = 0;
        // Steps by the byte length of each character, so the limit counts characters: 120 times
        // "é" is 240 bytes and still fits.
        for (std::size_t i = 0; i < trimmed.size(); i += utf8_at(trimmed, i).second) ++characters;
        if (characters == 0 || characters > 120 || contains_control_character(trimmed))
            throw AppError::sync("Use a connection name of 1 to 120 characters.");
        plans::validate_connection_input(input.kind);
        if (input.secret && !input.secret->empty())
            secret = input.secret;
        else if (existing)
            secret = co_await read_secret(service, connection_secret_name(existing->id));
        // The same rule as in save. Newly scanned keys serve this test only, so saving a new
        // connection scans again.
        co_await pin_host_keys(input.kind, existing);
        const auto now = unix_now_secs();
        probe.id = existing ? existing->id : new_uuid_v4();
        probe.name = std::string(trimmed);
        probe.kind = input.kind;
        probe.created_at = existing ? existing->created_at : now;
        probe.updated_at = now;
    }

    auto engine = backup::locate_rclone(service.data_dir());
    const std::string name(runs::kDestinationRemote);
    runs::PlaceRemote remote;
    remote.remote = co_await backup::rclone_remote_for_connection(name, engine, probe.kind, secret);
    remote.path = runs::remote_path_spec(name, probe.kind, "");
    // Only cloud tokens get renewed during a run, so other kinds carry no refresh record.
    if (is_cloud(probe.kind)) remote.token_refresh = backup::SavedToken{name, probe.id, secret.value_or("")};
    // A connection not saved yet has no keyring entry: its renewed token waits with its sign-in for
    // the save.
    std::function<void(const std::string&, const std::string&)> on_token;
    // `token` is set only when `sign_in_id` has a value, which makes the dereference in the
    // capture valid.
    if (is_cloud(probe.kind) && token && !existing)
        on_token = [&app, id = *input.sign_in_id](const std::string&, const std::string& renewed) {
            backup::sign_ins(app).renew_token(id, renewed);
        };
    co_return co_await list_remote_folders(service, engine, std::move(remote), std::move(on_token));
}

}  // namespace

void register_connection_commands(CommandRegistry& registry) {
    registry.add_async("sync_list_connections", list_connections_command);
    registry.add_async("sync_save_connection", save_connection_command);
    registry.add_async("sync_delete_connection", delete_connection_command);
    registry.add_async("sync_list_folders", list_folders_command);
    registry.add_async("sync_test_connection", test_connection_command);
}

}  // namespace av::backup_commands
