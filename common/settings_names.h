// Names of the settings file, its sections and keys, as both programs use them.
#pragma once

namespace settings {

inline constexpr char k_file_name[] = "chatrelay.ini";

inline constexpr char k_section_database[] = "Yrn Database";
inline constexpr char k_key_server[] = "Firebird server";
inline constexpr char k_key_client_library[] = "Firebird DLL";
inline constexpr char k_key_user[] = "Firebird User";
inline constexpr char k_key_password[] = "Firebird PWD";
inline constexpr char k_key_database[] = "Yrn CRM Database";
inline constexpr char k_key_signature_check[] = "SignatureCheck";
inline constexpr char k_key_ssl_password[] = "SSLPWD";

inline constexpr char k_section_acme[] = "ACME Email";
inline constexpr char k_key_email[] = "Email Address";

} // namespace settings
