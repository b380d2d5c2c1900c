#pragma once

// SessionError: the one error type of the session API. Every failure of a lower layer (the file
// system, the store client, the catalogue database) becomes one of these once, at the session's
// boundary; the application decides by the kind alone what to do.

#include <cstdint>
#include <string>
#include <string_view>

#include "store_client/error.h"
#include "store_core/error.h"

namespace store_ffi {

class SessionError {
 public:
  // The order is the kind's index.
  enum class Kind : std::uint8_t {
    NoNetwork,
    NoSpace,
    QuotaExceeded,
    NotFound,
    VersionConflict,
    NameTaken,
    DirNotEmpty,
    NotSignedIn,
    AlreadySignedIn,
    WrongPassword,
    RateLimited,
    AnchorExpired,
    Cancelled,
    Busy,
    Closed,
    InvalidArgument,
    Internal,
  };

  static SessionError no_network(std::string message) { return {Kind::NoNetwork, std::move(message)}; }
  static SessionError no_space(std::string message) { return {Kind::NoSpace, std::move(message)}; }
  static SessionError quota_exceeded(bool delete_only) {
    SessionError e(Kind::QuotaExceeded, {});
    e.delete_only_ = delete_only;
    return e;
  }
  static SessionError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static SessionError version_conflict() { return {Kind::VersionConflict, {}}; }
  static SessionError name_taken(std::string name) { return {Kind::NameTaken, std::move(name)}; }
  static SessionError dir_not_empty(std::string message) { return {Kind::DirNotEmpty, std::move(message)}; }
  static SessionError not_signed_in() { return {Kind::NotSignedIn, {}}; }
  static SessionError already_signed_in() { return {Kind::AlreadySignedIn, {}}; }
  static SessionError wrong_password() { return {Kind::WrongPassword, {}}; }
  static SessionError rate_limited() { return {Kind::RateLimited, {}}; }
  static SessionError anchor_expired() { return {Kind::AnchorExpired, {}}; }
  static SessionError cancelled() { return {Kind::Cancelled, {}}; }
  static SessionError busy() { return {Kind::Busy, {}}; }
  static SessionError closed() { return {Kind::Closed, {}}; }
  static SessionError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
  static SessionError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  // Not found, storage full and quota follow the I/O error's kind; the message is its own text.
  static SessionError from_io(const store_core::IoError& e);
  static SessionError from_client(const store_client::ClientError& e);
  // Failures of the catalogue database, one per family; each is Internal with the database's text.
  static SessionError from_db_open(std::string text) { return internal(std::move(text)); }
  static SessionError from_db_txn(std::string text) { return internal(std::move(text)); }
  static SessionError from_db_table(std::string text) { return internal(std::move(text)); }
  static SessionError from_db_storage(std::string text) { return internal(std::move(text)); }
  static SessionError from_db_commit(std::string text) { return internal(std::move(text)); }
  // A stored id or key of the wrong length.
  static SessionError bad_key_length() { return internal("could not convert slice to array"); }

  Kind kind() const { return kind_; }
  // The message of the text kinds, the name of NameTaken; empty otherwise.
  const std::string& message() const { return text_; }
  bool delete_only() const { return delete_only_; }

  std::string display() const;
  std::string debug() const;
  void causes(std::vector<std::string>&) const {}

  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  SessionError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  bool delete_only_ = false;
};

std::string_view kind_name(SessionError::Kind kind);

}  // namespace store_ffi
