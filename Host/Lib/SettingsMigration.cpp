/*
 * Copies values from the application's QSettings store into a Properties block, once per settings
 * name, tracked by a migration version kept in GlobalSettings. For each parameter of the block
 * whose key exists in the Qt group, migrateQt calls convert. Convert first turns the QVariant into
 * a Properties::Value close to its stored form (sourceValue). It then reads that value into the
 * parameter's kind through Properties::read. The block is stored before the version is set, so the
 * version becomes 1 only once the block has been written.
 */
#include <Host/Lib/SettingsMigration.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace Tessaron
{
	namespace
	{
		using Value = Properties::Value;
		using Kind = Properties::Kind;

		std::string toStd(QString const& text) { return text.toStdString(); }

		std::vector<std::string> toStd(QStringList const& list)
		{
			std::vector<std::string> result;
			for (auto const& item : list)
				result.push_back(toStd(item));
			return result;
		}

		// Kinds read from a sequence; sourceValue hands these a list even when the Qt value is a
		// single scalar.
		bool isList(Kind kind)
		{
			switch (kind)
			{
			case Kind::IntList:
			case Kind::UInt64List:
			case Kind::StringList:
			case Kind::ByteList:
			case Kind::DoubleList:
			case Kind::Vector2:
			case Kind::Vector3:
			case Kind::Vector4:
				return true;
			default:
				return false;
			}
		}

		// The Qt value in the form closest to what it holds. INI files hold text, and text with
		// unquoted commas comes back as a string list.
		Value sourceValue(QVariant const& variant, Kind target)
		{
			switch (static_cast<QMetaType::Type>(variant.type()))
			{
			case QMetaType::Bool:
				return Value(variant.toBool());
			case QMetaType::Int:
			case QMetaType::LongLong:
				return Value(static_cast<std::int64_t>(variant.toLongLong()));
			case QMetaType::UInt:
			case QMetaType::ULongLong:
				return Value(static_cast<std::uint64_t>(variant.toULongLong()));
			case QMetaType::Double:
			case QMetaType::Float:
				return Value(variant.toDouble());
			case QMetaType::QByteArray:
			{
				// Raw bytes become a byte list only for a ByteList target; for any other kind they
				// are passed on as text.
				QByteArray const bytes = variant.toByteArray();
				if (target == Kind::ByteList)
					return Value(std::vector<unsigned char>(bytes.begin(), bytes.end()));
				return Value(bytes.toStdString());
			}
			case QMetaType::QStringList:
			{
				// For a String target the pieces are joined with ", ", so an INI value a,b read
				// back as {"a","b"} becomes "a, b".
				QStringList const list = variant.toStringList();
				if (target == Kind::String)
					return Value(toStd(list.join(", ")));
				return Value(toStd(list));
			}
			default:
				// A scalar meeting a list target becomes a one-element string list, so the list
				// readers always get a list to read.
				if (isList(target))
					return Value(std::vector<std::string>{toStd(variant.toString())});
				return Value(toStd(variant.toString()));
			}
		}

		// Reads the source into a fresh T under the rules of Properties; nullopt when the read
		// fails, and migrateQt then leaves the parameter unchanged.
		template <class T>
		std::optional<Value> readAs(Value const& source)
		{
			T out{};
			if (!Properties::read(source, out))
				return std::nullopt;
			return Value(std::move(out));
		}

		std::optional<Value> convert(QVariant const& variant, Kind target)
		{
			Value const source = sourceValue(variant, target);
			// Each kind picks the C++ type that Properties uses for it; a kind outside these cases
			// reaches the nullopt after the switch.
			switch (target)
			{
			case Kind::Bool: return readAs<bool>(source);
			case Kind::Int: return readAs<int>(source);
			case Kind::UInt: return readAs<unsigned>(source);
			case Kind::Int64: return readAs<std::int64_t>(source);
			case Kind::UInt64: return readAs<std::uint64_t>(source);
			case Kind::Double: return readAs<double>(source);
			case Kind::String: return readAs<std::string>(source);
			case Kind::IntList: return readAs<std::vector<int>>(source);
			case Kind::UInt64List: return readAs<std::vector<std::uint64_t>>(source);
			case Kind::StringList: return readAs<std::vector<std::string>>(source);
			case Kind::ByteList: return readAs<std::vector<unsigned char>>(source);
			case Kind::DoubleList: return readAs<std::vector<double>>(source);
			case Kind::Vector2: return readAs<std::array<double, 2>>(source);
			case Kind::Vector3: return readAs<std::array<double, 3>>(source);
			case Kind::Vector4: return readAs<std::array<double, 4>>(source);
			}
			return std::nullopt;
		}
	}

	int SettingsMigration::version(std::string const& name)
	{
		return GlobalSettings::version(name);
	}

	void SettingsMigration::setVersion(std::string const& name, int version)
	{
		GlobalSettings::setVersion(name, version);
	}

	bool SettingsMigration::migrateQt(std::string const& group, std::string const& name, Properties& current)
	{
		// Checked before QSettings is opened, so a name that was already migrated never reads the
		// Qt store again.
		if (version(name) > 0)
			return false;

		QSettings legacy;
		legacy.beginGroup(QString::fromStdString(group));
		// allKeys also counts keys in sub-groups, so a group holding only sub-groups still passes,
		// and the block is then stored unchanged.
		if (legacy.allKeys().isEmpty())
			return false;

		for (auto const& paramName : current.paramNames())
		{
			QString const key = QString::fromStdString(paramName);
			// Keys are looked up directly in the group; a parameter with no such key keeps its
			// current value.
			if (!legacy.contains(key))
				continue;
			// The names come from paramNames of the same block, and the parameter's kind picks the
			// conversion.
			if (auto value = convert(legacy.value(key), current.findParam(paramName)->kind()))
				current.setParamValue(paramName, std::move(*value));
		}
		// The group is closed before the host store is written; the Qt store is only read.
		legacy.endGroup();

		// The block is stored even when no key matched, and only after that is the version set to
		// 1.
		GlobalSettings::setStored(name, current);
		setVersion(name, 1);
		return true;
	}
}
