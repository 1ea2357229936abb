#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <string>

namespace Tessaron
{
	/// Points the application's default-scope `QSettings` at a fresh INI file in a temporary
	/// folder, so that tests can play an earlier release's settings without touching the user's.
	/// It sets the organisation ("Tessaron") and a unique application name, the INI format as the
	/// default and the user-scope INI folder; destruction restores names and format, points the
	/// INI folder back at the user's configuration folder and deletes the temporary folder.
	/// One at a time per process, on the main thread.
	class ScopedQtSettings
	{
	public:
		ScopedQtSettings();
		~ScopedQtSettings();
		ScopedQtSettings(ScopedQtSettings const&) = delete;
		ScopedQtSettings& operator=(ScopedQtSettings const&) = delete;

		/// The INI file that `QSettings()` reads and writes now (it may not exist yet).
		std::string iniPath() const;
		std::string const& folder() const { return m_folder; }

		/// Writes one key ("Group/key") through QSettings and flushes it to the file.
		void setValue(QString const& key, QVariant const& value);
		/// Replaces the INI file with this text, as an earlier release would have left it.
		void writeIni(std::string const& text);

	private:
		std::string m_folder;
		QString m_previousOrganization;
		QString m_previousApplication;
		QSettings::Format m_previousFormat;
	};
}
