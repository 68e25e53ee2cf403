#pragma once
// Result codes with the values the Windows Runtime uses, so results read the same on every platform.
#include <cstdint>

namespace platform {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT E_CANCELLED = static_cast<HRESULT>(0x800704C7u);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
// Socket failures, as HRESULT_FROM_WIN32 of the WinSock codes.
inline constexpr HRESULT E_ADDRESS_IN_USE = static_cast<HRESULT>(0x80072740u);   // WSAEADDRINUSE
inline constexpr HRESULT E_HOST_NOT_FOUND = static_cast<HRESULT>(0x80072AF9u);   // WSAHOST_NOT_FOUND
inline constexpr HRESULT E_CONNECTION_REFUSED = static_cast<HRESULT>(0x8007274Du);  // WSAECONNREFUSED

constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

}  // namespace platform
