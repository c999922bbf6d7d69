/*
 * Wraps one audio unit instance, owned or borrowed, and sends every status through Check. Check
 * logs a "(-98) err" line through the overridable ReportFailure and throws CAException for any
 * non-zero status. RequireInstance turns a missing instance into that same path with
 * kAudioComponentErr_NotFound, so methods fail alike when nothing was opened; only Render returns
 * the status instead. Tokens from both Add…Listener methods are removed in the destructor.
 */
#include "zotools/ZOAudioUnit.h"

#include "platform/audio/AudioComponentRegistry.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"

#include <fmt/format.h>

using koru::platform::AudioComponentRegistry;

// m_unit is declared after m_owned, so it reads the already-moved pointer. A null owned leaves
// m_unit null, and later calls throw through RequireInstance.
ZOAudioUnit::ZOAudioUnit(std::unique_ptr<koru::platform::AudioUnitInstance> owned)
    : m_owned(std::move(owned)), m_unit(m_owned.get()) {}

ZOAudioUnit::ZOAudioUnit(const AudioComponentDescription& description)
    : ZOAudioUnit(AudioComponentRegistry::shared().open(description)) {}

ZOAudioUnit::ZOAudioUnit(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer)
    : ZOAudioUnit(AudioComponentDescription{type, subtype, manufacturer, 0, 0}) {}

// The body runs before m_owned is destroyed, so the instance still exists while the listeners,
// whose callbacks capture this, are removed.
ZOAudioUnit::~ZOAudioUnit() {
    if (!m_unit)
        return;
    for (auto token : m_listeners)
        m_unit->removeListener(token);
}

void ZOAudioUnit::PropertyChanged(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}

void ZOAudioUnit::Check(OSStatus status, const char* call) const {
    if (status == noErr)
        return;
    // For example, status -50 from "AudioUnitSetProperty" gives "(-98) err: -50 -
    // AudioUnitSetProperty"; a null call drops the suffix. The line is written before the throw,
    // so it appears even when a caller catches the exception.
    ReportFailure(call ? fmt::format("(-98) err: {} - {}", status, call)
                       : fmt::format("(-98) err: {}", status));
    throw CAException(status);
}

void ZOAudioUnit::ReportFailure(const std::string& line) const {
    koru::log::error("{}", line);
}

AudioUnit ZOAudioUnit::RequireInstance() const {
    // Check never returns for a non-zero status, so the return below is reached only with an
    // instance.
    if (!m_unit)
        Check(kAudioComponentErr_NotFound, "OpenAComponent");
    return m_unit;
}

void ZOAudioUnit::SetProperty(AudioUnitPropertyID id, const void* data, std::uint32_t size,
                              AudioUnitElement element, AudioUnitScope scope) {
    Check(RequireInstance()->setProperty(id, scope, element, data, size), "AudioUnitSetProperty");
}

void ZOAudioUnit::GetProperty(AudioUnitPropertyID id, void* data, std::uint32_t* size,
                              AudioUnitElement element, AudioUnitScope scope) const {
    Check(RequireInstance()->getProperty(id, scope, element, data, size), "AudioUnitGetProperty");
}

void ZOAudioUnit::GetPropertyInfo(AudioUnitPropertyID id, AudioUnitElement element,
                                  AudioUnitScope scope, std::uint32_t* size, bool* writable) const {
    Check(RequireInstance()->getPropertyInfo(id, scope, element, size, writable),
          "AudioUnitGetPropertyInfo");
}

AudioStreamBasicDescription ZOAudioUnit::GetStreamFormat(AudioUnitScope scope,
                                                         AudioUnitElement element) const {
    AudioStreamBasicDescription format;
    // The size starts at the whole structure's size, which is the capacity GetProperty is given.
    std::uint32_t size = sizeof format;
    GetProperty(kAudioUnitProperty_StreamFormat, &format, &size, element, scope);
    return format;
}

void ZOAudioUnit::SetStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                                  const AudioStreamBasicDescription& format) {
    SetProperty(kAudioUnitProperty_StreamFormat, &format, sizeof format, element, scope);
}

void ZOAudioUnit::SetParameter(AudioUnitParameterID id, AudioUnitScope scope,
                               AudioUnitElement element, float value) {
    Check(RequireInstance()->setParameter(id, scope, element, value), nullptr);
}

float ZOAudioUnit::GetParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                AudioUnitElement element) const {
    float value = 0.0f;
    Check(RequireInstance()->getParameter(id, scope, element, &value), nullptr);
    return value;
}

void ZOAudioUnit::Initialize() {
    Check(RequireInstance()->initialize(), nullptr);
}

void ZOAudioUnit::Uninitialize() {
    Check(RequireInstance()->uninitialize(), nullptr);
}

void ZOAudioUnit::AddPropertyListener(AudioUnitPropertyID id) {
    // PropertyChanged is virtual, so a derived unit's override receives the changes.
    m_listeners.push_back(RequireInstance()->addPropertyListener(
        id, [this](AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element) {
            PropertyChanged(property, scope, element);
        }));
}

void ZOAudioUnit::AddListenerParameter(AudioUnitParameterID parameter, ParameterListener listener) {
    m_listeners.push_back(RequireInstance()->addParameterListener(parameter, std::move(listener)));
}

void ZOAudioUnit::Reset(AudioUnitScope scope, AudioUnitElement element) {
    Check(RequireInstance()->reset(scope, element), nullptr);
}

OSStatus ZOAudioUnit::Render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                             std::uint32_t bus, std::uint32_t frames, AudioBufferList* data) {
    // No Check here, so a failed render is neither logged nor thrown; a missing instance yields
    // the same status RequireInstance would report.
    if (!m_unit)
        return kAudioComponentErr_NotFound;
    return m_unit->render(flags, time, bus, frames, data);
}
