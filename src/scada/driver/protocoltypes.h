#pragma once
// The records, result codes, callbacks and value interfaces that tags, protocol drivers and the
// drivers' scan and update threads exchange. Ordinals are part of the contract: they are logged,
// stored and compared by number.

#include <cstdint>
#include <string>
#include <vector>

#include "common/crossdatetime.h"
#include "common/enumset.h"
#include "common/methodref.h"
#include "common/variant.h"

namespace qorvil {

class TObject;

// Protocol words (registers, coils) as numbers, one element per word.
using TArrayOfDouble = std::vector<double>;

// Result of one protocol operation. Success is ioOk (3), not 0.
enum class TProtocolIOResult : int32_t {
    ioNone = 0,
    ioDriverError = 1,
    ioCommError = 2,
    ioOk = 3,
    ioTimeOut = 4,
    ioIllegalFunction = 5,
    ioIllegalRegAddress = 6,
    ioIllegalValue = 7,
    ioPLCError = 8,
    ioTagError = 9,
    ioNullDriver = 10,
    ioIllegalRequest = 11,
    ioIllegalStationAddress = 12,
    ioObjectNotExists = 13,
    ioObjectAccessNotAllowed = 14,
    ioIllegalMemoryAddress = 15,
    ioUnknownError = 16,
    ioEmptyPacket = 17,
    ioPartialOk = 18,
    ioAcknowledge = 19,
    ioBusy = 20,
    ioNACK = 21,
    ioMemoryParityError = 22,
    ioGatewayUnavailable = 23,
    ioDeviceGatewayFailedToRespond = 24,
    ioReadOnlyProtocol = 25,
};

// The data type of a tag's value as the protocol sees it.
enum class TProtocolTagType : int32_t {
    ptBit = 0,
    ptShortInt = 1,
    ptByte = 2,
    ptSmallInt = 3,
    ptWord = 4,
    ptLongInt = 5,
    ptDWord = 6,
    ptFloat = 7,
    ptInt64 = 8,
    ptQWord = 9,
    ptDouble = 10,
};

// Which operation an answer to a tag belongs to.
enum class TTagCommand : int32_t {
    tcScanRead = 0,        // from the driver's cache, delivered by the update thread
    tcScanWrite = 1,       // a queued write carried out by the scan thread
    tcRead = 2,            // a synchronous read
    tcWrite = 3,           // a synchronous write
    tcInternalUpdate = 4,  // a tag recomputing its value from the words it holds
};

// Where every answer to a tag goes: (Values, ValuesTimeStamp, TagCommand, LastResult, OffSet).
using TTagCommandCallBack =
    TMethod<void(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                 TProtocolIOResult LastResult, int32_t OffSet)>;

// The addressing record a tag builds for every request; drivers copy it before returning.
struct TTagRec {
    int32_t Rack = 0;
    int32_t Slot = 0;
    int32_t Station = 0;
    int32_t File_DB = 0;
    int32_t Address = 0;
    int32_t SubElement = 0;
    int32_t Size = 0;        // protocol words the request covers
    int32_t Offset = 0;      // first word of the request, in words from Address
    int32_t RealOffset = 0;  // first element within the tag, handed back as the callback's OffSet
    std::string Path;
    int32_t ReadFunction = 0;
    int32_t WriteFunction = 0;
    int32_t Retries = 0;
    int32_t UpdateTime = 0;  // scan period, milliseconds
    TTagCommandCallBack CallBack;
};

// What a driver's DoGetValue returns for one tag from its cached device image.
struct TScanReadRec {
    TArrayOfDouble Values;
    TDateTime ValuesTimeStamp = 0.0;
    uint32_t ReadsOK = 0;
    uint32_t ReadFaults = 0;
    TProtocolIOResult LastQueryResult = TProtocolIOResult::ioNone;
    int32_t Offset = 0;
    int32_t RealOffset = 0;
    // The number of the newest device answer the values speak for; numbers rise with every
    // answer of the driver's image and never repeat. 0 from a driver that numbers none.
    uint64_t Answer = 0;
};

// One queued scan write, owned by whichever thread holds it.
struct TScanWriteRec {
    uint32_t SWID = 0;
    TTagRec Tag;
    TArrayOfDouble ValuesToWrite;
    TProtocolIOResult WriteResult = TProtocolIOResult::ioNone;  // ioNone until carried out
    TDateTime ValueTimeStamp = 0.0;                             // when the write was queued
};

// One tag's cyclic update, collected by the driver and delivered by its update thread.
struct TScanUpdateRec {
    TTagCommandCallBack CallBack;
    TDateTime ValueTimeStamp = 0.0;
    TProtocolIOResult LastResult = TProtocolIOResult::ioNone;
    TArrayOfDouble Values;
    // The driver's number of the tag's registration the update was collected for.
    uint64_t Registration = 0;
};
using TArrayOfScanUpdateRec = std::vector<TScanUpdateRec>;

// How a driver feeds its threads; all bound to the driver.
using TScanReadProc = TMethod<void(TObject* Sender, int32_t& NeedSleep)>;
using TScanWriteProc = TMethod<TProtocolIOResult(const TTagRec& Tag, const TArrayOfDouble& values)>;
using TGetValues = TMethod<void(const TTagRec& Tag, TScanReadRec& values)>;
using TGetMultipleValues = TMethod<int32_t(TArrayOfScanUpdateRec& MultiValues)>;

// Codes of the messages queued to a driver's threads. The payload of a scan read is a heap copy
// of a TTagRec, that of a scan write a heap TScanWriteRec; the receiver frees it.
inline constexpr uint8_t PSM_TAGSCANREAD = 204;
inline constexpr uint8_t PSM_TAGSCANWRITE = 205;

enum class TFormatDateTimeOption { fdoInterval };
using TFormatDateTimeOptions = TEnumSet<TFormatDateTimeOption>;

// The value of a tag, whatever its kind. Implemented by the concrete tags; the interfaces own
// nothing and never free the tag.
class ITagInterface {
public:
    virtual std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format,
                                       TFormatDateTimeOptions FormatDateTimeOptions) = 0;
    virtual TVariant GetVariantValue() = 0;
    virtual void SetVariantValue(const TVariant& V) = 0;
    virtual bool IsValidValue(const TVariant& V) = 0;
    virtual TDateTime GetValueTimestamp() = 0;

protected:
    ~ITagInterface() = default;
};

class ITagNumeric : public ITagInterface {
public:
    virtual double GetValue() = 0;  // the processed value
    virtual void SetValue(double V) = 0;
    virtual double GetValueRaw() = 0;  // the value before processing
    virtual void SetValueRaw(double V) = 0;

protected:
    ~ITagNumeric() = default;
};

class ITagString : public ITagInterface {
public:
    virtual std::string GetValue() = 0;  // UTF-8
    virtual void SetValue(const std::string& V) = 0;

protected:
    ~ITagString() = default;
};

}  // namespace qorvil
