/*
 * Pins, as whole strings, the task XML and the PowerShell text that register, remove and start
 * Tessaline's two Windows scheduled tasks, so a single changed byte fails a test. The expected
 * documents are constants used twice: the XML tests compare them with each builder's result, and
 * the script test expects the same text embedded between PowerShell lines. A change to a builder
 * therefore shows both in its own test and in the script's. The last tests cover starting a task
 * through schtasks, first with recorded calls and scripted answers, then on a system that has no
 * such tool.
 */
#include "service/update_tasks.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// The input must be raw text, escaped exactly once: an "&amp;" that is already escaped becomes
// "&amp;amp;". The "&" that the escaping itself writes must not be escaped again, so "<" gives
// "&lt;" and not "&amp;lt;". The apostrophe stays as it is, which XML permits in element text.
TEST(XmlEscape, FourEntitiesTheRestUnchanged) {
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(xml_escape(""), "");
}

// Expected for the path "/opt/R&D/current/tessaline-core", whose "&" must arrive as "&amp;" in
// Command. The task runs as the local system account, S-1-5-18. Its SecurityDescriptor is the same
// string that the script passes again as the last argument of RegisterTask, so the two have to
// change together. PT30M ends a run after 30 minutes.
const char* const kUpdateXml =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Tessaline</Author>\n"
    "    <Description>Installs a verified Tessaline Server update.</Description>\n"
    "    <SecurityDescriptor>D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)</SecurityDescriptor>\n"
    "  </RegistrationInfo>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <ExecutionTimeLimit>PT30M</ExecutionTimeLimit>\n"
    "    <Priority>5</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>/opt/R&amp;D/current/tessaline-core</Command>\n"
    "      <Arguments>update-apply --windows-task</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// Runs with the token of a logged-on member of the Users group, S-1-5-32-545, at least privilege,
// unlike the update task. PT0S means no time limit, so the scheduler does not end the app after a
// while. The apostrophe in the path stays unescaped.
const char* const kStartAppXml =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Tessaline</Author>\n"
    "    <Description>Starts Tessaline Server again after an update.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <GroupId>S-1-5-32-545</GroupId>\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>4</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>/opt/it's/current/tessaline-app</Command>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

TEST(UpdateTaskXml, IsTheUpdateDocumentToTheByte) {
    // A result that holds an error compares unequal to the string, so this line also fails if the
    // path is refused.
    EXPECT_EQ(update_task_xml("/opt/R&D/current/tessaline-core"), std::string(kUpdateXml));
}

TEST(StartAppTaskXml, HasNoDescriptorAndNoArguments) {
    EXPECT_EQ(start_app_task_xml("/opt/it's/current/tessaline-app"), std::string(kStartAppXml));
}

// The byte FF cannot occur in UTF-8. The message shows U+FFFD (EF BF BD) in its place, so the
// message itself remains valid UTF-8. C0 AF is an overlong form of "/" and is refused too. The
// last line pairs a good first path with a bad second one: an error from either document must fail
// the whole script.
TEST(TaskXml, APathThatIsNotUtf8IsRefused) {
    auto update = update_task_xml("/opt/\xFF/current/tessaline-core");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message(), "/opt/\xEF\xBF\xBD/current/tessaline-core is not valid UTF-8");
    EXPECT_FALSE(start_app_task_xml("/opt/\xC0\xAF/tessaline-app"));
    EXPECT_FALSE(update_tasks_script("/ok/tessaline-core", "/bad\xFE/tessaline-app"));
}

// PowerShell ends a here-string only where '@ starts a line, and the script adds no line break of
// its own, so the XML must end with one. Inside the single-quoted form, "$" and apostrophes need
// no escaping. The number given lands as the sixth argument of RegisterTask, and the descriptor as
// the last: $null when absent, otherwise in single quotes.
TEST(RegisterTaskScript, HereStringThenTheRegisterLine) {
    EXPECT_EQ(register_task_script("Start app", "<Task/>\n", 4, std::nullopt),
              "$xml = @'\n<Task/>\n'@\n[void]$folder.RegisterTask('Start app', $xml, 6, $null, $null, 4, $null)\n");
    EXPECT_EQ(register_task_script("Update", "<Task/>\n", 5, "D:P"),
              "$xml = @'\n<Task/>\n'@\n[void]$folder.RegisterTask('Update', $xml, 6, $null, $null, 5, 'D:P')\n");
}

TEST(UpdateTasksScript, ConnectsFindsTheFolderAndRegistersBoth) {
    // The two paths carry the awkward characters: "&" is escaped by the XML, while the apostrophe
    // passes through the here-string unchanged. The Stop preference on the first line makes a
    // failed registration end the script, and the folder lookup has its own catch, so a missing
    // folder is created instead.
    auto script = update_tasks_script("/opt/R&D/current/tessaline-core", "/opt/it's/current/tessaline-app");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
              std::string("$ErrorActionPreference = 'Stop'\n"
                          "$service = New-Object -ComObject Schedule.Service\n"
                          "$service.Connect()\n"
                          "$root = $service.GetFolder('\\')\n"
                          "try { $folder = $root.GetFolder('Tessaline') } catch { $folder = $root.CreateFolder('Tessaline') }\n"
                          "$xml = @'\n") +
                  kUpdateXml +
                  "'@\n"
                  "[void]$folder.RegisterTask('Update', $xml, 6, $null, $null, 5, "
                  "'D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)')\n"
                  "$xml = @'\n" +
                  kStartAppXml +
                  "'@\n"
                  "[void]$folder.RegisterTask('Start app', $xml, 6, $null, $null, 4, $null)\n");
}

// Each DeleteTask has a try of its own, so one missing task does not keep the other from being
// deleted. A missing folder throws at GetFolder and lands in the outer catch. The folder goes last
// because the scheduler does not delete one that still holds tasks.
TEST(RemoveTasksScript, CatchesEveryMissingPiece) {
    EXPECT_EQ(remove_tasks_script(),
              "$service = New-Object -ComObject Schedule.Service\n"
              "$service.Connect()\n"
              "try {\n"
              "$folder = $service.GetFolder('\\Tessaline')\n"
              "foreach ($name in @('Update', 'Start app')) { try { $folder.DeleteTask($name, 0) } catch {} }\n"
              "$service.GetFolder('\\').DeleteFolder('Tessaline', 0)\n"
              "} catch {}\n");
}

TEST(RunUpdateTaskNow, RunsSchtasksAndReportsItsTrimmedError) {
    // An empty error stands for success. The exit code decides, not the error output: the last
    // case exits with 1 and prints nothing, and still fails, with a message that ends after the
    // colon and space.
    struct Case {
        int code;
        const char* standard_error;
        std::optional<std::string> error;
    } cases[] = {
        {0, "", std::nullopt},
        {1, "  ERROR: The task does not exist.\r\n", "cannot run the Update task: ERROR: The task does not exist."},
        {1, "", "cannot run the Update task: "},
    };
    for (const auto& c : cases) {
        // New for each case, so the count of one call below belongs to this run alone.
        platform::RecordingSystemTools tools;
        tools.script({{c.code, c.standard_error}});
        auto ran = run_update_task_now(tools, "Update");
        ASSERT_EQ(tools.calls_.size(), 1u);
        // The caller passes the bare name "Update"; the folder is put in front of it, which gives
        // \Tessaline\Update.
        EXPECT_EQ(tools.calls_[0], (platform::RecordingSystemTools::Call{"schtasks", {"/Run", "/TN", "\\Tessaline\\Update"}}));
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().message(), *c.error);
        } else {
            EXPECT_TRUE(ran);
        }
    }
}

// Holds on a platform without schtasks. A tool that cannot be started reports its own error,
// without the "cannot run the Update task" prefix that a failing exit code gets.
TEST(RunUpdateTaskNow, ThisSystemHasNoTaskScheduler) {
    auto ran = run_update_task_now(platform::system_task_scheduler(), "Update");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "schtasks: this system has no task scheduler");
}

}  // namespace
}  // namespace tessaline
