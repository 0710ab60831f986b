// The built-in Russian name list. Every entry matches itself and all names
// under it. Entries are registered domains (or, for address-echo services,
// the exact service host), lower-case ASCII; internationalised names in
// their "xn--" form. Names under the zones of the first group need no entry
// of their own.
#include <array>
#include <string_view>

#include "switchboard/direct/ru_names.h"

namespace sb::switchboard {
namespace {

constexpr std::array kRuNames = std::to_array<std::string_view>({
    // Country-code zones: Russia in Latin and Cyrillic (.рф), the Soviet Union.
    "ru", "xn--p1ai", "su",

    // Address-echo services: sent directly so that "what is my address"
    // checks see the computer's own address.
    "ipify.org", "ifconfig.me", "ifconfig.co", "icanhazip.com", "ipinfo.io", "ident.me",
    "ipecho.net", "checkip.amazonaws.com", "ip-api.com", "myexternalip.com", "wtfismyip.com",
    "ipapi.co",

    // Search portals, their regional sites, static and content hosts.
    "yandex.com", "yandex.net", "yandex.by", "yandex.kz", "yandex.uz", "yandex.com.tr",
    "yandex.com.am", "yandex.com.ge", "yandex.az", "yandex.co.il", "yandex.fr", "yandex.lt",
    "yandex.lv", "yandex.ee", "yandex.tj", "yandex.tm", "yandex.md", "yastatic.net", "yandex.st",
    "yandex.cloud", "yandexcloud.net", "yandexadexchange.net", "yandexmetrica.com",
    "yandexwebcache.net", "turbopages.org", "naydex.net", "mycdn.me", "mradx.net", "my.com",
    "championat.com",

    // Social networks and their media hosts.
    "vk.com", "vk.me", "vk.cc", "vk.link", "vk.company", "vkuser.net", "userapi.com",
    "vk-cdn.net", "vkuseraudio.net", "vkuservideo.net", "vk-portal.net", "vkplay.live",
    "livejournal.com", "livejournal.net", "habr.com", "habrastorage.org", "drive2.com",
    "boosty.to", "yappy.media",

    // Messengers.
    "tamtam.chat", "icq.com", "icq.net", "express.ms", "trueconf.com", "pachca.com",

    // Banks and payment services.
    "sberbank.com", "vtb.com", "tochka.com", "qiwi.com", "koronapay.com", "contact-sys.com",
    "wmtransfer.com",

    // Marketplaces and their image hosts.
    "ozon.kz", "ozon.by", "wildberries.kz", "wildberries.by", "wildberries.am",
    "wildberries.kg", "wildberries.uz", "wbstatic.net", "avito.st", "youla.io", "lamoda.by",
    "lamoda.kz",

    // Delivery, groceries and food.
    "dodopizza.com", "dodopizza.kz", "dodopizza.by", "dodois.io", "dostavista.com",
    "borzodelivery.com", "cdek.kz", "cdek.by", "cdek.shopping", "lenta.com", "magnit.com",
    "eda.yandex", "lavka.yandex",

    // Video, television, news channels and streaming.
    "ivi.tv", "okko.tv", "more.tv", "premier.one", "zvuk.com", "1tv.com", "vgtrk.com",
    "russia.tv", "rtr-planeta.com", "rt.com", "tass.com", "sputniknews.com", "sputnik.kz",
    "tricolor.tv", "24h.tv", "peers.tv", "limehd.tv", "smotreshka.tv",

    // Weather.
    "gismeteo.com", "gismeteo.by", "gismeteo.kz", "gismeteo.st", "rp5.kz", "rp5.by",

    // Maps.
    "2gis.com", "2gis.kz", "2gis.kg", "2gis.uz", "2gis.ae", "maps.me",

    // Taxi.
    "yango.com", "taxsee.com", "go.yandex", "wheely.com",

    // Business software, site builders and hosting panels.
    "1cfresh.com", "bitrix24.com", "bitrix24.net", "bitrix24.kz", "bitrix24.by", "bitrix.info",
    "amocrm.com", "kommo.com", "jivosite.com", "carrotquest.io", "roistat.com", "unisender.com",
    "tilda.cc", "tildacdn.com", "tilda.ws", "ucoz.com", "ucoz.net", "beget.com", "timeweb.cloud",
    "yclients.com", "altegio.com", "iiko.biz", "planfix.com", "pyrus.com", "yougile.com",
    "weeek.net", "dion.vc", "simla.com", "ispsystem.com", "ispmanager.com", "elma365.com",
    "postgrespro.com", "tarantool.io",

    // Antivirus and security vendors.
    "kaspersky.com", "kaspersky-labs.com", "securelist.com", "drweb.com", "ptsecurity.com",
    "infowatch.com",

    // Content-delivery and DDoS-protection networks.
    "ngenix.net", "cdnvideo.net", "selcdn.net", "ddos-guard.net", "qrator.net", "stormwall.pro",
    "variti.io",

    // Public health services.
    "emias.info",
});

}  // namespace

std::span<const std::string_view> ruNameList() { return kRuNames; }

}  // namespace sb::switchboard
