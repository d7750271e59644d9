// File, conversation and backup requests of the front end: backups to this computer and
// restores, uploads into the cloud workspace and its file requests, moving a conversation
// here and back, and undoing a cloud change. Parts travel as base64 with the SHA-256 of
// their raw bytes; offsets and sizes count raw bytes. Like-named fields keep their own
// rules per variant (last is required in a restore part but defaults to false elsewhere).
#pragma once

#include "protocol/field_table.hpp"

#include <cstdint>
#include <string>
#include <tuple>

namespace qv::protocol::client {

struct LocalBackup {
    friend bool operator==(const LocalBackup&, const LocalBackup&) = default;
};

// A backup has been stored on this computer under the server's file name.
struct LocalBackupDone {
    std::string name;
    std::uint64_t size = 0;

    friend bool operator==(const LocalBackupDone&, const LocalBackupDone&) = default;
};

// One part of a backup file sent back to the server; last is required here.
struct LocalRestoreChunk {
    std::string id;
    std::uint32_t seq = 0;
    std::string data;
    bool last = false;

    friend bool operator==(const LocalRestoreChunk&, const LocalRestoreChunk&) = default;
};

// One part of a local file uploaded into the cloud workspace. Only part 0 carries name
// and size; name is the one field of these requests left out when empty.
struct FilePut {
    std::string id;
    std::uint32_t seq = 0;
    std::string data;
    std::string sum;
    bool last = false;
    std::string name;
    std::uint64_t size = 0;

    friend bool operator==(const FilePut&, const FilePut&) = default;
};

struct FileCancel {
    std::string id;

    friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

// Starts moving a conversation to this computer.
struct ConvMove {
    std::string session;

    friend bool operator==(const ConvMove&, const ConvMove&) = default;
};

struct ConvGet {
    std::string session;
    std::uint64_t offset = 0;

    friend bool operator==(const ConvGet&, const ConvGet&) = default;
};

// This computer holds the whole conversation; digest is read back from the disk.
struct ConvStored {
    std::string session;
    std::string digest;

    friend bool operator==(const ConvStored&, const ConvStored&) = default;
};

struct ConvCancel {
    std::string session;

    friend bool operator==(const ConvCancel&, const ConvCancel&) = default;
};

// One part of a conversation kept here, sent back to the server.
struct ConvPut {
    std::string session;
    std::uint64_t offset = 0;
    std::string data;
    std::string sum;
    bool last = false;

    friend bool operator==(const ConvPut&, const ConvPut&) = default;
};

// Lists a folder of the cloud workspace; the empty path is the work folder.
struct FileList {
    std::string id;
    std::string path;

    friend bool operator==(const FileList&, const FileList&) = default;
};

struct FileGet {
    std::string id;
    std::string path;
    std::uint64_t offset = 0;

    friend bool operator==(const FileGet&, const FileGet&) = default;
};

struct FileRemove {
    std::string id;
    std::string path;

    friend bool operator==(const FileRemove&, const FileRemove&) = default;
};

// Undoes the file change of one step of a conversation that runs in the cloud.
struct CloudUndo {
    std::string id;
    std::string session;
    std::string step;

    friend bool operator==(const CloudUndo&, const CloudUndo&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::LocalBackup> {
    static constexpr std::string_view name = "LocalBackup";
    static constexpr std::string_view tag = "local_backup";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::LocalBackupDone> {
    using T = client::LocalBackupDone;
    static constexpr std::string_view name = "LocalBackupDone";
    static constexpr std::string_view tag = "local_backup_done";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, Write::always, Read::required),
        field("size", &T::size, Write::always, Read::required),
    };
};

template <>
struct Schema<client::LocalRestoreChunk> {
    using T = client::LocalRestoreChunk;
    static constexpr std::string_view name = "LocalRestoreChunk";
    static constexpr std::string_view tag = "local_restore_chunk";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("seq", &T::seq, Write::always, Read::required),
        field("data", &T::data, Write::always, Read::required),
        field("last", &T::last, Write::always, Read::required),
    };
};

template <>
struct Schema<client::FilePut> {
    using T = client::FilePut;
    static constexpr std::string_view name = "FilePut";
    static constexpr std::string_view tag = "file_put";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("seq", &T::seq, Write::always, Read::required),
        field("data", &T::data, Write::always, Read::required),
        field("sum", &T::sum, Write::always, Read::required),
        field("last", &T::last, Write::always, Read::absent_default),
        field("name", &T::name, Write::unless_empty, Read::absent_default),
        field("size", &T::size, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::FileCancel> {
    using T = client::FileCancel;
    static constexpr std::string_view name = "FileCancel";
    static constexpr std::string_view tag = "file_cancel";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ConvMove> {
    using T = client::ConvMove;
    static constexpr std::string_view name = "ConvMove";
    static constexpr std::string_view tag = "conv_move";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ConvGet> {
    using T = client::ConvGet;
    static constexpr std::string_view name = "ConvGet";
    static constexpr std::string_view tag = "conv_get";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("offset", &T::offset, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::ConvStored> {
    using T = client::ConvStored;
    static constexpr std::string_view name = "ConvStored";
    static constexpr std::string_view tag = "conv_stored";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("digest", &T::digest, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ConvCancel> {
    using T = client::ConvCancel;
    static constexpr std::string_view name = "ConvCancel";
    static constexpr std::string_view tag = "conv_cancel";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ConvPut> {
    using T = client::ConvPut;
    static constexpr std::string_view name = "ConvPut";
    static constexpr std::string_view tag = "conv_put";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("offset", &T::offset, Write::always, Read::absent_default),
        field("data", &T::data, Write::always, Read::required),
        field("sum", &T::sum, Write::always, Read::required),
        field("last", &T::last, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::FileList> {
    using T = client::FileList;
    static constexpr std::string_view name = "FileList";
    static constexpr std::string_view tag = "file_list";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("path", &T::path, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::FileGet> {
    using T = client::FileGet;
    static constexpr std::string_view name = "FileGet";
    static constexpr std::string_view tag = "file_get";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("path", &T::path, Write::always, Read::required),
        field("offset", &T::offset, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::FileRemove> {
    using T = client::FileRemove;
    static constexpr std::string_view name = "FileRemove";
    static constexpr std::string_view tag = "file_remove";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("path", &T::path, Write::always, Read::required),
    };
};

template <>
struct Schema<client::CloudUndo> {
    using T = client::CloudUndo;
    static constexpr std::string_view name = "CloudUndo";
    static constexpr std::string_view tag = "cloud_undo";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("session", &T::session, Write::always, Read::required),
        field("step", &T::step, Write::always, Read::required),
    };
};

} // namespace qv::protocol
