#pragma once
/// @file
/// The network interface that beacons of the beacon library use. The library keeps one
/// setting for the whole process, so every user of beacons changes it only under the one
/// mutex here: a search on another interface saves the setting, sets its own, creates its
/// beacon and puts the saved setting back before it lets go.
///
/// A valid setting is an IPv4 address in dotted form, the empty string (the library's
/// choice) or "*" (all interfaces).

#include "link/aZeroMQHandles.h"

#include <cstdint>
#include <string>

/// Checks the setting; when it is valid, takes the mutex, saves the current setting and sets
/// the new one. An invalid setting returns false without taking the mutex.
bool zBeaconInterface_backupSetAndLock(const char* setting);
/// Puts back the setting saved by zBeaconInterface_backupSetAndLock and lets go of the mutex.
void zBeaconInterface_restoreAndUnlock();
/// Like zBeaconInterface_backupSetAndLock, without saving the current setting.
bool zBeaconInterface_setAndLock(const char* setting);
/// Lets go of the mutex taken by zBeaconInterface_setAndLock.
void zBeaconInterface_unlock();
/// The current setting.
std::string zBeaconInterface_get();

/// Starts a beacon of the beacon library on the discovery beacon port, on the interface set
/// now (the caller holds the mutex), and reads back this host's beacon address into
/// `*hostAddress` (IPv4, network order; 0 when the text is no IPv4 address). From then on a
/// receive on the beacon waits up to the beacon wait. Null when the beacon could not be made
/// or configured, or no interface can broadcast (the library answers an empty address).
aZactorPtr zBeaconInterface_startBeacon(uint32_t* hostAddress);
