#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>

#include <Host/Core/Utils.h>

#include <cstdint>
#include <functional>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	class Module;

	/// The modules of an information object or functional-group item, in registration order, and
	/// the item they bind to. Modules register and unregister themselves; the list owns none of
	/// them. A list that is also an ErrorRecorder receives its modules' errors. Not thread-safe.
	class ModuleList
	{
	public:
		ModuleList();
		ModuleList(ModuleList const&) = delete;
		ModuleList& operator=(ModuleList const&) = delete;
		/// Frees only the list: the modules belong to the derived object.
		virtual ~ModuleList();

		/// The item the modules' elements bind to. Called while a module is constructed.
		virtual DcmItem& dataset() const = 0;
		/// Appends the module's address; one listed already is listed again.
		virtual void addModule(Module const& module);
		/// Removes every entry of the module, keeping the order of the others; no-op when unlisted.
		virtual void removeModule(Module const& module);

		/// The registered modules in registration order (not owned).
		std::vector<Module*> const& modules() const { return m_modules; }

	protected:
		std::vector<Module*> m_modules;
	};

	/// A plain module list over any item (not owned); not an error recorder, so its modules keep
	/// their errors until a handler registers on them.
	class DatasetModuleList : public ModuleList
	{
	public:
		explicit DatasetModuleList(DcmItem& item);
		~DatasetModuleList() override;

		DcmItem& dataset() const override;

	private:
		DcmItem* m_dataset;
	};

	/// One module of an information object definition: its attributes are public Element or
	/// Sequence members of the derived class, declared in the order validation reports them.
	///
	/// The module binds to its list's dataset() at construction, registers with the list first and
	/// unregisters at destruction; it must be destroyed before the list (be a member of the object
	/// deriving from the list). When the list is an ErrorRecorder, every error of the module is
	/// passed on to it. The usage never changes; the condition may be replaced at any time.
	/// Neither copyable nor movable. Not thread-safe.
	class Module : public ElementList, public ErrorRecorder, public Tessaron::Utils::NotCopyable
	{
	public:
		/// Usage of the module in its IOD.
		enum Type : std::int32_t
		{
			Mandatory = 0,
			Optional = 1,    ///< user optional
			Conditional = 2  ///< decided by the condition function (false until one is set)
		};

		Module(ModuleList& list, Type type);
		Module(Module const&) = delete;
		Module& operator=(Module const&) = delete;
		~Module() override;

		/// The module list's item at construction.
		DcmItem& dataset() const override;
		/// Mandatory: true; Conditional: the condition's answer; any other usage: false.
		virtual bool isMandatory() const;
		/// Records, for every element in registration order, Minor errors on this module:
		/// - a sequence member: "Missing mandatory element: " when it is mandatory, absent and
		///   skipMissing is false; then its own checkErrors with its skip flag set when it is not
		///   mandatory (the module's flag is not passed on). While that runs, a sequence that has no
		///   handler of its own passes its records (and what it buffered) on to this module.
		/// - any other element: "Missing mandatory element: " when skipMissing is false and it is
		///   mandatory and absent; "Element has invalid value: " when present and not valid.
		/// Never throws and never stops early.
		virtual void checkErrors(bool skipMissing) const;

		/// Replaces the condition of a Conditional module; an empty function is ignored.
		void setCondition(std::function<bool()> condition);

		Type usage() const { return m_usage; }
		ModuleList& moduleList() const { return *m_moduleList; }

		using ErrorRecorder::registerError;

	protected:
		ModuleList* m_moduleList;                   ///< not owned; used again only to unregister
		DcmItem* m_dataset;                         ///< the list's dataset() at construction
		Type m_usage;
		std::function<bool()> m_usageCondition;     ///< answers false until replaced
	};
}
