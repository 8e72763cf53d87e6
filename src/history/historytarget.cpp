/*
 * Turns the HISTORY_DB setting's text into a THistoryTarget: after trimming, an empty text,
 * "none", a PostgreSQL URI and any other text each give a different kind. The helpers in the
 * anonymous namespace serve ParseHistoryDb only. Trimmed strips blanks, AfterScheme uses
 * EqualsIgnoringCase to recognise either URI scheme in any case, and CarriesPassword looks for a
 * password in the URI so that such a URI is refused.
 */
#include "historytarget.h"

#include <algorithm>
#include <cctype>

namespace qorvil {
namespace {

std::string_view Trimmed(std::string_view Text) {
    // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values,
    // which would be undefined.
    auto blank = [](char C) { return std::isspace(static_cast<unsigned char>(C)) != 0; };
    while (!Text.empty() && blank(Text.front())) Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back())) Text.remove_suffix(1);
    // The result is a narrowed view of the same text, with nothing copied; a text of blanks only
    // comes out empty.
    return Text;
}

bool EqualsIgnoringCase(std::string_view A, std::string_view B) {
    // The four-iterator std::equal also compares lengths, so "NONE" matches "none" but "non" does
    // not.
    return std::equal(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
        return std::tolower(static_cast<unsigned char>(X)) ==
               std::tolower(static_cast<unsigned char>(Y));
    });
}

std::optional<std::string_view> AfterScheme(std::string_view Uri) {
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (Uri.size() >= scheme.size() && EqualsIgnoringCase(Uri.substr(0, scheme.size()), scheme))
            return Uri.substr(scheme.size());
    }
    return std::nullopt;
}

// Whether the URI's user information (before the last '@' of the authority) has a password, or
// a parameter of the query is "password".
bool CarriesPassword(std::string_view Rest) {
    // The authority ends at the first '/' or '?'; with neither, npos makes substr take the whole
    // rest. For "u:p@h/db" the part before the last '@' is "u:p", whose ':' counts as a password.
    const size_t authorityEnd = Rest.find_first_of("/?");
    const std::string_view authority = Rest.substr(0, authorityEnd);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos)
        return true;
    const size_t query = Rest.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view parameters = Rest.substr(query + 1);
    while (!parameters.empty()) {
        const size_t end = parameters.find('&');
        const std::string_view parameter = parameters.substr(0, end);
        // Each '&'-separated parameter's name, the text before '=', is trimmed and then compared;
        // a parameter with no '=' is compared whole.
        if (Trimmed(parameter.substr(0, parameter.find('='))) == "password") return true;
        // The last parameter has no '&' after it, so the loop ends here instead of removing past
        // the end.
        if (end == std::string_view::npos) break;
        parameters.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

std::optional<THistoryTarget> ParseHistoryDb(std::string_view Text,
                                             const std::filesystem::path& SettingsFolder,
                                             std::string* Refusal) {
    Text = Trimmed(Text);
    if (Text.empty())
        return THistoryTarget{THistoryTarget::TKind::SQLite,
                              (SettingsFolder / DefaultHistoryFile).string()};
    if (EqualsIgnoringCase(Text, "none")) return THistoryTarget{};
    if (const auto rest = AfterScheme(Text)) {
        if (CarriesPassword(*rest)) {
            // The refusal text never quotes the URI, so the password is not shown.
            if (Refusal)
                *Refusal =
                    "HISTORY_DB must not carry a password; the PostgreSQL client reads it from "
                    "~/.pgpass or PGPASSWORD";
            return std::nullopt;
        }
        return THistoryTarget{THistoryTarget::TKind::PostgreSQL, std::string(Text)};
    }
    // A relative path such as "data/h.db" becomes SettingsFolder/data/h.db.
    const std::filesystem::path path(Text);
    return THistoryTarget{THistoryTarget::TKind::SQLite,
                          (path.is_absolute() ? path : SettingsFolder / path).string()};
}

}  // namespace qorvil
