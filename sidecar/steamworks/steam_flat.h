// The Steamworks flat C functions that keltrim's per-game child calls, and
// the few types they take. Valve's libsteam_api.so provides them at run time;
// steam_api_standin.cpp is a small stand-in for machines without it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUARNEL_STEAM_STANDIN_BUILD)
#define QUARNEL_STEAM_API __attribute__((visibility("default")))
#else
#define QUARNEL_STEAM_API
#endif

typedef int32_t HSteamPipe;
typedef int32_t HSteamUser;
typedef uint64_t SteamAPICall_t;

// Opaque interface handles.
typedef struct ISteamUser ISteamUser;
typedef struct ISteamUtils ISteamUtils;

// Results of SteamAPI_InitFlat.
enum SteamInitResult {
    kSteamInitOk = 0,
    kSteamInitFailedGeneric = 1,
    kSteamInitNoSteamClient = 2,
    kSteamInitVersionMismatch = 3,
};

// The error message buffer of SteamAPI_InitFlat.
typedef char SteamInitErrMsg[1024];

// One pending callback message of the manual dispatch.
typedef struct SteamCallbackMsg {
    HSteamUser user;
    int callback_id;
    uint8_t* param;
    int param_size;
} SteamCallbackMsg;

// The callback id of "an asynchronous call has completed"; its parameter is
// a SteamCallCompleted.
enum { kSteamCallbackCallCompleted = 703 };

typedef struct SteamCallCompleted {
    SteamAPICall_t call;
    int callback_id;  // the id of the call's result
    uint32_t result_size;
} SteamCallCompleted;

QUARNEL_STEAM_API int SteamAPI_InitFlat(SteamInitErrMsg* err_msg);
QUARNEL_STEAM_API void SteamAPI_Shutdown(void);
QUARNEL_STEAM_API void SteamAPI_ManualDispatch_Init(void);
QUARNEL_STEAM_API HSteamPipe SteamAPI_GetHSteamPipe(void);
QUARNEL_STEAM_API void SteamAPI_ManualDispatch_RunFrame(HSteamPipe pipe);
QUARNEL_STEAM_API bool SteamAPI_ManualDispatch_GetNextCallback(HSteamPipe pipe, SteamCallbackMsg* msg);
QUARNEL_STEAM_API void SteamAPI_ManualDispatch_FreeLastCallback(HSteamPipe pipe);
QUARNEL_STEAM_API bool SteamAPI_ManualDispatch_GetAPICallResult(HSteamPipe pipe, SteamAPICall_t call, void* result,
                                                                int result_size, int callback_expected, bool* failed);

QUARNEL_STEAM_API ISteamUser* SteamAPI_SteamUser_v023(void);
QUARNEL_STEAM_API uint64_t SteamAPI_ISteamUser_GetSteamID(ISteamUser* user);
QUARNEL_STEAM_API int SteamAPI_ISteamUser_InitiateGameConnection_DEPRECATED(ISteamUser* user, void* auth_blob,
                                                                            int auth_blob_max, uint64_t server_steam_id,
                                                                            uint32_t server_ip, uint16_t server_port,
                                                                            bool secure);
QUARNEL_STEAM_API void SteamAPI_ISteamUser_TerminateGameConnection_DEPRECATED(ISteamUser* user, uint32_t server_ip,
                                                                              uint16_t server_port);

QUARNEL_STEAM_API ISteamUtils* SteamAPI_SteamUtils_v010(void);
QUARNEL_STEAM_API uint32_t SteamAPI_ISteamUtils_GetAppID(ISteamUtils* utils);

#ifdef __cplusplus
}
#endif
