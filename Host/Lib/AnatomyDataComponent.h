#pragma once

#include <Host/Lib/DataComponent.h>

#include <optional>
#include <string>
#include <vector>

namespace Tessaron
{
	/// A body part, one of the host's fixed table of the DICOM Body Part Examined defined terms
	/// ("CHEST", "HEAD", "CSPINE", ...). A value type.
	class Anatomy
	{
	public:
		/// The anatomies a text names, in order of appearance, without repetition. The text is
		/// compared case-blind: first as a whole (blanks around it ignored), then word by word
		/// (words split at anything but letters and digits). Unknown text gives an empty list.
		static std::vector<Anatomy> fromText(std::string const& text);
		/// The anatomy whose term is exactly `term` in any case, or none.
		static std::optional<Anatomy> fromName(std::string const& term);

		/// The defined term, in upper case.
		std::string const& name() const;

		bool operator==(Anatomy const& other) const { return m_index == other.m_index; }
		bool operator!=(Anatomy const& other) const { return m_index != other.m_index; }

	private:
		explicit Anatomy(int index)
			: m_index(index)
		{
		}

		int m_index = 0;
	};

	/// The anatomies an image set shows, in order, without repetition.
	/// Persisted under the id "AnatomyDataComponent" as the text list "anatomies".
	class AnatomyDataComponent : public DataComponent<AnatomyDataComponent>
	{
	public:
		AnatomyDataComponent();
		AnatomyDataComponent(AnatomyDataComponent const& other);
		AnatomyDataComponent& operator=(AnatomyDataComponent const& other);
		~AnatomyDataComponent() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// Appends the anatomies not yet in the list.
		void add(std::vector<Anatomy> const& anatomies);
		void add(Anatomy const& anatomy);
		std::vector<Anatomy> const& anatomies() const { return m_anatomies; }
		void clear() { m_anatomies.clear(); }

		bool operator==(AnatomyDataComponent const& other) const { return m_anatomies == other.m_anatomies; }
		bool operator!=(AnatomyDataComponent const& other) const { return !(*this == other); }

	private:
		std::vector<Anatomy> m_anatomies;
	};
}
