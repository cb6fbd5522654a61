#pragma once
// The signaling client's own texts, byte for byte. Texts that take a value end where it follows.
#include <string_view>

namespace ondrel::client::text {

// Requests through the handle.
inline constexpr std::string_view kConnectionEnded = "a conexão com o servidor foi encerrada";
inline constexpr std::string_view kNotConnected = "sem conexão com o servidor do Ondrel";
inline constexpr std::string_view kEmptyViewerName = "informe o nome de quem está pedindo o acesso";
inline constexpr std::string_view kSessionIdUnavailable = "não consegui criar o ID da sessão";

// The identity key file; each is followed by a path, or by the generator's failure.
inline constexpr std::string_view kCannotReadIdentity = "não consegui ler a identidade ";
inline constexpr std::string_view kCannotMoveDamagedIdentity =
    "não consegui afastar a identidade corrompida ";
inline constexpr std::string_view kCannotCreateFolder = "não consegui criar a pasta ";
inline constexpr std::string_view kRandomFailed = "gerador aleatório do sistema falhou: ";
inline constexpr std::string_view kCannotWrite = "não consegui gravar ";
// Notices of load_identity, each followed by the key file path (the second then by ": " and the
// system's error).
inline constexpr std::string_view kKeyPermissionsTightened =
    "a identidade estava aberta a outros usuários; permissões trocadas para 0600: ";
inline constexpr std::string_view kCannotTightenKeyPermissions =
    "não consegui fechar a identidade a outros usuários: ";

// The password generator; its full form adds ": " and the generator's error.
inline constexpr std::string_view kRandomUnavailable = "gerador aleatório do sistema indisponível";

}  // namespace ondrel::client::text
