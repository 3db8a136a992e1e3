/*
 * Builds a list of jokes from two constant tables and writes it into a joke table on disk.
 * SampleJokes crosses every category with a fixed set of patterns, putting the category's hero
 * into each, and adds the one joke written for that category. CreateSampleDatabase opens a
 * database of its own, makes sure the tables exist, and stores the list only if the joke table is
 * empty. The fill is a single transaction, so a failure leaves no partial set behind.
 */
#include "SampleJokes.h"

#include <QDir>

#include "JokeTables.h"

namespace {

// Entries are matched to categories by position alone, so a reordered category list needs the same
// reordering here. An entry too many does not compile, while one too few would leave null pointers
// at the end of the array.
struct TSampleCategory {
  const char* Hero;  // who the generated jokes are about, as a sentence's subject
  const char* Joke;  // one joke written for the category
};

// In the order of the maintenance window's category menu.
constexpr TSampleCategory SAMPLES[CATEGORY_COUNT] = {
    {"a kék elefánt", "– Mi az: zöld, és ha leesik a fáról, agyonüti a lovat? – Egy biliárdasztal. – És a fán mit keresett? – Almát."},
    {"az anyós", "Az anyós bejelenti: – Csak egy hónapig maradok nálatok. – Csak egy hónapig? – kérdezi a vő, és szalad a naptárért."},
    {"a gróf", "A gróf szól az inasnak: – János, nézze meg, esik-e az eső! – Nem esik, méltóságos uram, csak a kutya vizes, mert esik."},
    {"a nyuszi", "A nyuszi bemegy a boltba: – Van répa? – Nincs. Másnap újra: – Van répa? – Mondtam, hogy nincs! – Akkor miért van kiírva, hogy zöldség?"},
    {"a szomszéd", "– Szomszéd, kölcsönadná a fűnyíróját? – Szívesen, de ne vigye ki a kertből."},
    {"a pingvin", "Két pingvin áll a jégtáblán. Az egyik azt mondja: – Te is úgy érzed, hogy itt hideg van? – Honnan tudnám, nekem is csak frakkom van."},
    {"a bolond", "A bolond a kerítésnél áll és számol: – Tizenhárom, tizenhárom, tizenhárom… Odamegy egy járókelő, belenéz a résen, mire a bolond: – Tizennégy."},
    {"a betörő", "A betörő éjjel bemászik az ablakon. A sötétből megszólal a papagáj: – Jézus lát téged! – És te ki vagy? – Én csak szólok."},
    {"Móricka", "A tanító néni kérdezi: – Móricka, mennyi kétszer kettő? – Négy. – Nagyon jó! – Nagyon jó? Tökéletes!"},
    {"a fakopáncs", "– Miért visz a favágó létrát az erdőbe? – Mert azt hallotta, hogy ott magasak a fák."},
    {"a feleség", "– Drágám, ki vitte le a szemetet? – Te. – Én? – Igen, és nagyon ügyes voltál."},
    {"a horgász", "A horgász hazaér: – Képzeld, akkorát fogtam, mint a karom! – És hol van? – Visszadobtam, nem fért a vödörbe."},
    {"a kannibál", "Két kannibál ebédel. – Nem ízlik az anyósom. – Akkor edd csak a köretet."},
    {"a baka", "Az őrmester üvölt: – Ki mondta, hogy pihenj? – Az óra, őrmester úr, delet ütött!"},
    {"a sofőr", "A rendőr megállítja a sofőrt: – Tudja, milyen gyorsan ment? – Nem, azért sietek, hogy hamar odaérjek megnézni."},
    {"a festő", "– Mester, mit ábrázol ez a kép? – A tengert. – És hol van a hajó? – Elsüllyedt, azért ilyen nyugodt a víz."},
    {"a doktor", "– Doktor úr, mindenki levegőnek néz! – Következő!"},
    {"a férj", "– Drágám, elfelejtetted a házassági évfordulónkat! – Dehogy, csak még nem jutott eszembe."},
    {"a képviselő", "A képviselő a választóknak: – Ígérem, hogy mindent megígérek!"},
    {"a rendőr", "– Miért áll két rendőr a sarkon? – Mert a harmadik ül a járőrkocsiban."},
    {"a részeg", "A részeg hazaér hajnalban. – Hol voltál? – Az irodában, túlóráztam. – Ott is vasárnap van?"},
    {"a muzsikus", "A muzsikus a lakodalomban: – Mit húzzak? – Az időt, amíg a vőlegény megérkezik."},
    {"a skót", "A skót levelet ír a fiának: „Küldöm a tíz fontot, amit kértél.” A borítékot már leragasztotta, mire eszébe jutott, hogy a pénzt még nem tette bele."},
    {"a székely bácsi", "– Bácsi, messze van még a falu? – Ha így megy, egy óra. – És ha sietek? – Akkor kettő, mert elfárad."},
    {"a nyelvész", "– Mi a különbség a sünök és a sünik között? – Egy nagyon szúrós kérdés."},
    {"a szőke nő", "A szőke nő a boltban: – Kérek egy színes tévét. – Milyen színűt?"},
    {"a plébános", "A plébános a prédikáció végén: – Aki a perselybe gombot tesz, az tegye a sajátját, ne a templomi kabátokét."},
    {"Kohn bácsi", "Kohn bácsi a boltban: – Mennyi ez a kalap? – Tízezer. – És ha kettőt veszek? – Húszezer. – Látja, ezért nem veszek kettőt."},
    {"a postás", "– Miért jár a postás mindig kettesével a lépcsőn? – Mert a liftet csak a csomagok használják."},
};

// Short jokes in which the category's hero plays the part; %1 stands for
// the hero at the start of a sentence, %2 inside one.
constexpr const char* TEMPLATES[] = {
    "%1 megkérdezi a szomszédját: – Mit csinálsz, ha esik az eső? – Hagyom, hogy essen.",
    "%1 elmegy a jósnőhöz. – Holnap nagy szerencse ér – mondja a jósnő. – És ma? – Ma fizet.",
    "– Miért visz %2 létrát a koncertre? – Mert azt hallotta, hogy magas hangok lesznek.",
    "%1 hazaér, és így szól: – Ma semmit sem csináltam. – Tegnap is ezt mondtad! – Még nem fejeztem be.",
    "%1 a vonaton ül. – Jó lesz ez a jegy Debrecenig? – Jó, csak a vonat Szegedre megy.",
    "– Tudod, mi a különbség %2 és egy esernyő között? – Az esernyőt össze lehet csukni.",
    "%1 beírja a naptárba: „Holnap elkezdem.” Másnap elolvassa, és elégedetten bólint.",
    "%1 felhívja a tűzoltókat: – Ég a ház! – Hogyan jutunk oda? – Hát nem a piros autóval?",
    "%1 a pékségben: – Friss a kenyér? – Tegnapi. – Akkor holnap visszajövök a maiért.",
    "– Mit mond %2, amikor elromlik a lift? – Semmit, lépcsőzik és hallgat.",
    "%1 órákig nézi a narancsleves dobozt. – Miért nézed? – Azt írja rá: koncentrátum.",
    "%1 kér a pincértől egy kávét cukor nélkül. – Sajnos a cukor elfogyott, jó lesz tej nélkül?",
};

// Only the first letter changes: "a gróf" becomes "A gróf", and "Móricka" stays as it is. An empty
// text stays empty.
QString Capitalized(const QString& Text) { return Text.left(1).toUpper() + Text.mid(1); }

}  // namespace

// The result is grouped by category: first the written joke, then one per pattern. With 12
// patterns that makes 13 jokes a category, and 29 categories give 377 in all. A new pattern
// therefore adds 29 jokes.
std::vector<std::pair<QString, QString>> SampleJokes() {
  std::vector<std::pair<QString, QString>> jokes;
  const QStringList& categories = JokeCategories();
  for (int i = 0; i < CATEGORY_COUNT; ++i) {
    // The literals hold accented letters in UTF-8, so they are decoded explicitly.
    const QString hero = QString::fromUtf8(SAMPLES[i].Hero);
    jokes.emplace_back(categories[i], QString::fromUtf8(SAMPLES[i].Joke));
    // The markers are replaced by name because QString::arg fills the lowest number present first:
    // a pattern with only %2 would receive the capitalized hero. For "a gróf" the third pattern
    // starts "– Miért visz a gróf létrát". A pattern may use either marker, and one it lacks is
    // simply not replaced.
    for (const char* pattern : TEMPLATES)
      jokes.emplace_back(categories[i], QString::fromUtf8(pattern).replace("%1", Capitalized(hero)).replace("%2", hero));
  }
  return jokes;
}

// Can be run again on the same folder: a table that already holds jokes is left alone and the
// answer is 0. An exception reaches the caller after the rollback, so a returned number always
// stands for committed jokes.
int32_t CreateSampleDatabase(const std::u16string& Folder) {
  // Creates missing parent folders too, and an existing folder is no error.
  QDir().mkpath(Q(Folder));
  TCvxDatabase database;
  // The table below is tied to this database by its name, so the name is set before SetUpJokeTable
  // reads it.
  database.SetDatabaseName(u"SampleJokes");
  database.SetLocation(Folder);
  database.Open();
  EnsureJokeTables(database);
  // Declared after the database, so when an exception leaves the function the table is destroyed
  // first.
  TCvxTable table;
  SetUpJokeTable(table, database.DatabaseName(), JOKE_TABLE);
  table.Open();
  int32_t added = 0;
  // Any existing row, even a single one, stops the fill; this keeps a second run from doubling the
  // jokes.
  if (table.RecordCount() == 0) {
    // One commit for all: each post alone would be a durable commit of its own.
    database.StartTransaction();
    // Commit stands outside the try block, so the rollback covers failed appends only.
    try {
      for (const auto& [tip, text] : SampleJokes()) {
        AppendJoke(table, tip, text);
        ++added;
      }
    } catch (...) {
      // Takes back the jokes appended so far; the next run then finds the table empty and starts
      // afresh.
      database.Rollback();
      throw;
    }
    database.Commit();
  }
  // The table closes before the database it belongs to.
  table.Close();
  database.Close();
  return added;
}
