// Package pve, answer decoding: the step of each CLIClient query after pvesh
// has run. An answer must be exactly one JSON value with only white space
// around it: an array of objects, or a null that gives an empty list; the
// configuration stored in a backup is one string instead.
// Members match their fields without regard to ASCII case, an exact match
// preferred, and of two equal candidates the later counts; other members are
// skipped whatever they hold. A text field takes a string, an integer field
// a whole number that fits 64 bits; null keeps the zero value, any other kind
// fails the whole answer. Bytes that are not valid UTF-8 read as U+FFFD. A failure gives the
// reason alone; the query puts the path in front.
//
// Each answer is read in one pass, in time linear in its size. The overloads
// that take a stream read it as it arrives and never hold its whole text;
// they stop reading where the answer fails.
#pragma once

#include <expected>
#include <istream>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/pve/client.hpp"

namespace idlewarden::pve {

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::string_view json);
std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::istream& json);

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::string_view json);
std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::istream& json);

// Completes each item as the listing promises: a VMID of 0 from the volume
// ID when it names one, and CreatedAt from ctime or the volume ID.
// Verification is the text member "state" of the object member
// "verification", both matched by the rules above; a verification of any
// other shape, or a state that is no text, leaves it empty and fails nothing.
std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::string_view json);
std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::istream& json);

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::string_view json);
std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::istream& json);

// The texts of a task log's lines ({"n": ..., "t": ...}), in answer order.
std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::string_view json);
std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::istream& json);

// The text of an answer that is one JSON string; null or any other kind
// fails.
std::expected<std::string, base::Error> DecodeBackupConfig(std::string_view json);
std::expected<std::string, base::Error> DecodeBackupConfig(std::istream& json);

}  // namespace idlewarden::pve
