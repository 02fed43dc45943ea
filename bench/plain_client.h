#pragma once
// The limit of the database benchmarks: a plain client of libfbclient's
// object API (IMaster, IProvider, IAttachment, ITransaction, IStatement,
// IResultSet, IBlob) and nothing of the project's access layer. Statements
// are prepared once; values are bound by position into an input message laid
// out once; rows are read straight from the output message as the server
// describes it, text blobs segment by segment.
//
// Failures throw std::runtime_error with the server's message.

#include <firebird/Interface.h>
#include <ibase.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesmer::bench::plain {

namespace detail {

inline Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

// Message metadata, released when it goes.
struct TRelease {
  void operator()(Firebird::IMessageMetadata* meta) const { meta->release(); }
};
using TMetadata = std::unique_ptr<Firebird::IMessageMetadata, TRelease>;

// Runs `body` with a throwing status wrapper, turning Firebird's exception
// into a runtime_error with its text.
template <class TBody>
auto Call(TBody&& body) {
  Firebird::IStatus* status = Master()->getStatus();
  Firebird::ThrowStatusWrapper st(status);
  try {
    if constexpr (std::is_void_v<decltype(body(&st))>) {
      body(&st);
      status->dispose();
    } else {
      auto result = body(&st);
      status->dispose();
      return result;
    }
  } catch (const Firebird::FbException& e) {
    char text[1024];
    Master()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    status->dispose();
    throw std::runtime_error(text);
  }
}

}  // namespace detail

// The statement with each named parameter (":NAME") put by position ("?"),
// so that the plain client runs the very text the service runs.
inline std::string Positional(const std::string& sql) {
  auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; };
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == ':' && i + 1 < sql.size() && nameChar(sql[i + 1])) {
      out += '?';
      while (i + 1 < sql.size() && nameChar(sql[i + 1])) ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// Transactions as the service runs them: read committed (record version),
// waiting up to 15 s for a lock, read-only for reads.
inline std::vector<unsigned char> Tpb(bool readOnly) {
  return {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
          static_cast<unsigned char>(readOnly ? isc_tpb_read : isc_tpb_write), isc_tpb_wait,
          isc_tpb_lock_timeout, 1, 15};
}

// An input message laid out once: one nullable slot per parameter, of the
// type the values are sent as (the server converts to the parameter's own).
class TInput {
 public:
  enum class TKind { Int32, Int64, Double, Text };
  struct TSlot {
    TKind Kind;
    unsigned TextBytes = 0;  // Text: the most bytes a value may take
  };

  TInput() = default;
  explicit TInput(const std::vector<TSlot>& slots) {
    detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      Firebird::IMetadataBuilder* b = detail::Master()->getMetadataBuilder(st, static_cast<unsigned>(slots.size()));
      for (unsigned i = 0; i < slots.size(); ++i) {
        switch (slots[i].Kind) {
          case TKind::Int32: b->setType(st, i, SQL_LONG + 1); b->setLength(st, i, 4); break;
          case TKind::Int64: b->setType(st, i, SQL_INT64 + 1); b->setLength(st, i, 8); break;
          case TKind::Double: b->setType(st, i, SQL_DOUBLE + 1); b->setLength(st, i, 8); break;
          case TKind::Text:
            b->setType(st, i, SQL_VARYING + 1);
            b->setCharSet(st, i, 4);  // UTF8
            b->setLength(st, i, slots[i].TextBytes);
            break;
        }
      }
      FMeta.reset(b->getMetadata(st));
      b->release();
      FBuffer.assign(FMeta->getMessageLength(st), 0);
      for (unsigned i = 0; i < slots.size(); ++i) {
        FOffsets.push_back(FMeta->getOffset(st, i));
        FNullOffsets.push_back(FMeta->getNullOffset(st, i));
        FLimits.push_back(slots[i].TextBytes);
      }
    });
  }
  void SetNull(unsigned i) { Store<int16_t>(FNullOffsets[i], -1); }
  void SetInt32(unsigned i, int32_t v) { Value(i, v); }
  void SetInt64(unsigned i, int64_t v) { Value(i, v); }
  void SetDouble(unsigned i, double v) { Value(i, v); }
  void SetText(unsigned i, const std::string& v) {
    if (v.size() > FLimits[i]) throw std::runtime_error("a text longer than its slot");
    Store<int16_t>(FNullOffsets[i], 0);
    Store<uint16_t>(FOffsets[i], static_cast<uint16_t>(v.size()));
    std::memcpy(FBuffer.data() + FOffsets[i] + 2, v.data(), v.size());
  }

  Firebird::IMessageMetadata* Meta() const { return FMeta.get(); }
  unsigned char* Buffer() { return FBuffer.data(); }

 private:
  template <class T>
  void Store(unsigned offset, T v) {
    std::memcpy(FBuffer.data() + offset, &v, sizeof v);
  }
  template <class T>
  void Value(unsigned i, T v) {
    Store<int16_t>(FNullOffsets[i], 0);
    Store<T>(FOffsets[i], v);
  }
  detail::TMetadata FMeta;
  std::vector<unsigned char> FBuffer;
  std::vector<unsigned> FOffsets, FNullOffsets, FLimits;
};

// The output message of a statement as the server describes it.
class TOutput {
 public:
  struct TColumn {
    unsigned Type = 0, Length = 0, Offset = 0, NullOffset = 0;
    int SubType = 0;
  };

  TOutput() = default;
  explicit TOutput(Firebird::IStatement* statement) {
    detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      FMeta.reset(statement->getOutputMetadata(st));
      const unsigned count = FMeta->getCount(st);
      for (unsigned i = 0; i < count; ++i) {
        FColumns.push_back(TColumn{FMeta->getType(st, i) & ~1u, FMeta->getLength(st, i), FMeta->getOffset(st, i),
                                   FMeta->getNullOffset(st, i), FMeta->getSubType(st, i)});
      }
      FBuffer.assign(count > 0 ? FMeta->getMessageLength(st) : 0, 0);
    });
  }
  Firebird::IMessageMetadata* Meta() const { return FMeta.get(); }
  unsigned char* Buffer() { return FBuffer.data(); }
  const std::vector<TColumn>& Columns() const { return FColumns; }
  bool IsNull(size_t i) const {
    int16_t flag = 0;
    std::memcpy(&flag, FBuffer.data() + FColumns[i].NullOffset, sizeof flag);
    return flag != 0;
  }

 private:
  detail::TMetadata FMeta;
  std::vector<TColumn> FColumns;
  std::vector<unsigned char> FBuffer;
};

// One attachment with its statements; used by one thread.
class TClient {
 public:
  TClient(const std::string& database, const std::string& user, const std::string& password) {
    detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      Firebird::IUtil* util = detail::Master()->getUtilInterface();
      Firebird::IXpbBuilder* dpb = util->getXpbBuilder(st, Firebird::IXpbBuilder::DPB, nullptr, 0);
      dpb->insertString(st, isc_dpb_user_name, user.c_str());
      dpb->insertString(st, isc_dpb_password, password.c_str());
      dpb->insertString(st, isc_dpb_lc_ctype, "UTF8");
      Firebird::IProvider* provider = detail::Master()->getDispatcher();
      try {
        FAttachment = provider->attachDatabase(st, database.c_str(), dpb->getBufferLength(st), dpb->getBuffer(st));
      } catch (...) {
        provider->release();
        dpb->dispose();
        throw;
      }
      provider->release();
      dpb->dispose();
    });
  }
  ~TClient() {
    for (auto* s : FStatements) {
      try {
        detail::Call([&](Firebird::ThrowStatusWrapper* st) { s->free(st); });
      } catch (const std::exception&) {
        s->release();
      }
    }
    if (FAttachment == nullptr) return;
    try {
      detail::Call([&](Firebird::ThrowStatusWrapper* st) { FAttachment->detach(st); });
    } catch (const std::exception&) {
      FAttachment->release();
    }
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  Firebird::ITransaction* Start(bool readOnly) {
    const std::vector<unsigned char> tpb = Tpb(readOnly);
    return detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      return FAttachment->startTransaction(st, static_cast<unsigned>(tpb.size()), tpb.data());
    });
  }
  static void Commit(Firebird::ITransaction* tr) {
    detail::Call([&](Firebird::ThrowStatusWrapper* st) { tr->commit(st); });
  }
  static void Rollback(Firebird::ITransaction* tr) noexcept {
    try {
      detail::Call([&](Firebird::ThrowStatusWrapper* st) { tr->rollback(st); });
    } catch (const std::exception&) {
      tr->release();
    }
  }

  // Prepared once; freed with the client.
  Firebird::IStatement* Prepare(Firebird::ITransaction* tr, const std::string& sql) {
    Firebird::IStatement* s = detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      return FAttachment->prepare(st, tr, 0, sql.c_str(), SQL_DIALECT_V6, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    });
    FStatements.push_back(s);
    return s;
  }

  // Runs a statement; with `output`, the one row it returns is read into it.
  static void Execute(Firebird::IStatement* s, Firebird::ITransaction* tr, TInput& input, TOutput* output = nullptr) {
    detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      s->execute(st, tr, input.Meta(), input.Buffer(), output != nullptr ? output->Meta() : nullptr,
                 output != nullptr ? output->Buffer() : nullptr);
    });
  }

  // Opens a cursor, fetches every row and reads every column of it (text
  // and numbers from the message, blobs through the blob interface); the
  // rows read. `bytes` grows by what was read.
  size_t ReadAll(Firebird::IStatement* s, Firebird::ITransaction* tr, TInput& input, TOutput& output,
                 size_t& bytes) {
    return detail::Call([&](Firebird::ThrowStatusWrapper* st) {
      Firebird::IResultSet* rs = s->openCursor(st, tr, input.Meta(), input.Buffer(), output.Meta(), 0);
      size_t rows = 0;
      try {
        while (rs->fetchNext(st, output.Buffer()) == Firebird::IStatus::RESULT_OK) {
          ++rows;
          ReadRow(st, tr, output, bytes);
        }
        rs->close(st);
      } catch (...) {
        rs->release();
        throw;
      }
      return rows;
    });
  }

 private:
  void ReadRow(Firebird::ThrowStatusWrapper* st, Firebird::ITransaction* tr, TOutput& output, size_t& bytes) {
    const unsigned char* row = output.Buffer();
    const auto& columns = output.Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (output.IsNull(i)) continue;
      const auto& c = columns[i];
      const unsigned char* p = row + c.Offset;
      switch (c.Type) {
        case SQL_VARYING: {
          uint16_t n = 0;
          std::memcpy(&n, p, sizeof n);
          bytes += n;
          break;
        }
        case SQL_BLOB: {
          ISC_QUAD id;
          std::memcpy(&id, p, sizeof id);
          Firebird::IBlob* blob = FAttachment->openBlob(st, tr, &id, 0, nullptr);
          char segment[32768];
          unsigned got = 0;
          for (;;) {
            int rc = blob->getSegment(st, sizeof segment, segment, &got);
            if (rc != Firebird::IStatus::RESULT_OK && rc != Firebird::IStatus::RESULT_SEGMENT) break;
            bytes += got;
          }
          blob->close(st);
          break;
        }
        default:
          bytes += c.Length;  // numbers, dates, CHAR: read in place
          break;
      }
    }
  }

  Firebird::IAttachment* FAttachment = nullptr;
  std::vector<Firebird::IStatement*> FStatements;
};

}  // namespace vesmer::bench::plain
