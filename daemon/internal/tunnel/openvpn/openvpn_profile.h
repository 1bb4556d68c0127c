#pragma once
// A client's OpenVPN profile before the engine, which runs with
// administrator rights, is given it. The profile is read into directives
// the way the engine reads its configuration, checked, and written back as
// our own text, so the engine reads exactly what was checked.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "platform/result.h"

namespace korvald::tunnel::openvpn {

/// One directive or whole-line comment of a profile.
struct OpenVPNDirective {
  /// The words as the engine reads them (quotes and escapes resolved, a
  /// leading "--" of the name removed); a "setenv opt" wrapper is kept.
  std::vector<std::string> words;
  /// The text between <name> and </name> of an inline block.
  std::optional<std::string> inlineBody;
  /// The directives of a <connection> block.
  std::vector<OpenVPNDirective> block;
  /// A whole-line comment: its text after "#" or ";" (words stay empty).
  std::optional<std::string> comment;
  /// The line of the profile it starts on.
  int line = 0;
};

/// A profile read into directives.
using OpenVPNProfile = std::vector<OpenVPNDirective>;

/// Reads `text` as the engine reads its configuration file: a byte-order
/// mark, any white space between words, double and single quotes,
/// backslash escapes, comments with "#" and ";", a leading "--", inline
/// <blocks> and <connection> blocks. Text the engine would refuse, or that
/// could not be written back to the same meaning (a NUL, an overlong line,
/// a line inside a block that would be split), is an error naming the line.
platform::Result<OpenVPNProfile> readOpenVPNProfile(std::string_view text);

/// Takes only what a client profile needs: the directives of a client
/// connection, each file-naming one (ca, cert, key, extra-certs, pkcs12,
/// tls-auth, tls-crypt, tls-crypt-v2, secret, crl-verify,
/// http-proxy-user-pass, and the file argument of auth-user-pass, askpass,
/// http-proxy and socks-proxy) in its inline or file-less form only, client
/// transports only, and at least one "remote" or <connection> block. Server
/// and peer-to-peer server directives, management, plugins and every
/// directive not known to a client are refused. With `callerCredentials`
/// an "auth-user-pass FILE" passes, to be dropped (dropAuthUserPassFiles).
/// Names match in any letter case, with leading dashes, inside "setenv opt"
/// and inside <connection> blocks. The error names the first refused
/// directive and its line: `the directive "plugin" (line 3) is not allowed`.
platform::Status checkOpenVPNProfile(const OpenVPNProfile& profile, bool callerCredentials = false);

/// Refuses a profile whose "remote", "http-proxy" or "socks-proxy" (at the
/// top or in a <connection> block) names this machine by a literal address
/// (loopback, unspecified or one of `ownAddresses`); the error names the
/// directive and its line.
platform::Status refuseLocalTargets(const OpenVPNProfile& profile, const std::vector<std::string>& ownAddresses);

/// Reads and checks `text`.
platform::Status checkOpenVPNProfile(std::string_view text, bool callerCredentials = false);

/// Drops every "auth-user-pass" directive that has no inline block, whether
/// or not it names a file, at the top and inside <connection> blocks (names
/// matched as checkOpenVPNProfile matches them); one info entry per dropped
/// directive.
void stripAuthUserPass(const logging::Logger& log, OpenVPNProfile& profile);

/// Drops every "auth-user-pass FILE", one info entry per dropped directive:
/// the caller's credentials, given to the engine after the profile, are the
/// ones it reads.
void dropAuthUserPassFiles(const logging::Logger& log, OpenVPNProfile& profile);

/// The words the engine acts on (a "setenv opt" wrapper left out), and the
/// directive's name as the engine matches it: any letter case, without
/// leading dashes ("" for a comment).
std::span<const std::string> directiveWords(const OpenVPNDirective& directive);
std::string directiveName(const OpenVPNDirective& directive);

/// A line of the written profile that may be named to the user: the line of
/// the caller's text it came from and its directive's name.
struct WrittenLine {
  int line = 0;
  std::string directive;
};

/// The profile as text the engine reads back into the same directives:
/// one directive per line, words quoted where needed, inline blocks and
/// comments as read, blank lines and trailing comments left out. With
/// `lines`, one entry per written line: the directive it starts, or nothing
/// for a line inside a block (an inline key's, or a <connection> block's).
std::string writeOpenVPNProfile(const OpenVPNProfile& profile,
                                std::vector<std::optional<WrittenLine>>* lines = nullptr);

}  // namespace korvald::tunnel::openvpn
